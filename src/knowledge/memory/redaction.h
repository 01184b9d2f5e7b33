#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

// The redaction that every text passes before it is stored in repository memory or embedded: every value
// that the vault knows, whatever its name, and whatever has the shape of a secret.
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

}  // namespace qv::memory
