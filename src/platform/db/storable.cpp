/*
 * Finds and replaces the text PostgreSQL will not store. Plain text is repaired as UTF-8 and then
 * loses its NULs, while JSON is scanned escape by escape. The test and the repair of JSON share
 * one search, so they agree on what is unstorable.
 */
#include "platform/db/storable.h"

#include <cstdint>
#include <optional>

#include "base/text.h"
#include "base/utf8.h"

namespace qv::db {
namespace {

constexpr std::string_view kReplacementEscape = "\\ufffd";
constexpr size_t kEscapeSize = kReplacementEscape.size();

std::optional<uint64_t> EscapedUnit(std::string_view json, size_t at) {
  if (json.size() < at + kEscapeSize || json.substr(at, 2) != "\\u") return std::nullopt;
  return ParseUint(json.substr(at + 2, 4), 16);
}

// An empty optional compares less than any number, so a malformed or cut-off escape is no
// surrogate.
bool IsHighSurrogate(std::optional<uint64_t> unit) { return unit >= 0xD800u && unit <= 0xDBFFu; }
bool IsLowSurrogate(std::optional<uint64_t> unit) { return unit >= 0xDC00u && unit <= 0xDFFFu; }

size_t FindUnstorableEscape(std::string_view json, size_t at) {
  while ((at = json.find('\\', at)) != std::string_view::npos) {
    const std::optional<uint64_t> unit = EscapedUnit(json, at);
    if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(json, at + kEscapeSize))) {
      at += 2 * kEscapeSize;
    } else if (unit == 0u || IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      break;
    } else {
      at += 2;
    }
  }
  return at;
}

}  // namespace

std::string StorableText(std::string_view text) {
  std::string valid = utf8::Repair(text);
  if (!valid.contains('\0')) return valid;
  return ReplaceAll(valid, std::string_view("\0", 1), utf8::kReplacementText);
}

std::string StorableJSON(std::string json) {
  for (size_t at = 0; (at = FindUnstorableEscape(json, at)) != std::string::npos;) {
    // Both escapes are six bytes long, so `at` stays valid, and the next search steps over the
    // replacement.
    json.replace(at, kEscapeSize, kReplacementEscape);
  }
  return json;
}

bool HasUnstorableEscape(std::string_view json) {
  return FindUnstorableEscape(json, 0) != std::string_view::npos;
}

}  // namespace qv::db
