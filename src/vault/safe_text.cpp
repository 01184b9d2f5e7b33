#include "vault/safe_text.h"

#include "base/collections.h"
#include "base/text.h"
#include "platform/anon/anon.h"
#include "vault/redactor.h"

namespace qv::vault {

std::string Excerpt(std::string_view text, size_t limit) {
  constexpr size_t kMaxBytesPerCharacter = 4;
  const size_t enough = limit * kMaxBytesPerCharacter;
  // A placeholder may be much shorter than its value, and then more of the text is needed.
  for (size_t end = enough; end < text.size(); end *= 2) {
    const std::string head = RedactRange(text.substr(0, end + LongestValue()), 0, end).Text;
    if (head.size() >= enough) return Cap(head, limit);
  }
  return Cap(Redact(text).Text, limit);
}

// In this order, or a secret that holds one of the folders would no longer be recognised.
std::string Outbound(std::string_view text) { return anon::MaskPaths(Redact(text).Text); }

json::Value RedactTexts(const json::Value& value) {
  if (value.IsString()) return Redact(value.String()).Text;
  if (value.IsArray()) return Transform(value.Items(), RedactTexts);
  if (!value.IsObject()) return value;
  json::Object redacted;
  for (const auto& [key, member] : value.Members()) redacted.Set(Redact(key).Text, RedactTexts(member));
  return redacted;
}

}  // namespace qv::vault
