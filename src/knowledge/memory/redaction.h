#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

// The redaction that every text passes before it is stored in repository memory or embedded: credentials
// that the vault knows, the secrets hidden from agents, and whatever has the shape of one. Any other known
// value whose name is no credential's stays readable.
namespace qv::memory {

// Text that has been redacted, and how many replacements that took.
struct CleanText {
  std::string Text;
  int64_t Hits = 0;
};

struct CleanMeta {
  json::Object Values;
  int64_t Hits = 0;
};

// Topics are at most this many characters.
inline constexpr size_t kMaxTopic = 120;

CleanText RedactForMemory(std::string_view text);
// Redacted first and cut afterwards.
CleanText RedactTopic(std::string_view topic);
// Every text inside, at any depth; keys stay as they are.
CleanMeta RedactMetadata(const json::Object& metadata);

// Whether a vault placeholder ("[GITHUB_TOKEN:secret]") names a credential.
bool IsCredentialPlaceholder(std::string_view placeholder);

}  // namespace qv::memory
