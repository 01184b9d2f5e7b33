#include "knowledge/memory/redaction.h"

#include <utility>

#include "base/regex.h"
#include "base/text.h"
#include "vault/exposure.h"
#include "vault/redactor.h"
#include "vault/secret_scan.h"

namespace qv::memory {
namespace {

json::Value RedactValue(const json::Value& value, int64_t& hits) {
  if (const std::optional<std::string> text = value.AsString()) {
    CleanText clean = RedactForMemory(*text);
    hits += clean.Hits;
    return std::move(clean.Text);
  }
  if (const json::Array* items = value.AsArray()) {
    json::Array redacted;
    redacted.reserve(items->size());
    for (const json::Value& item : *items) redacted.push_back(RedactValue(item, hits));
    return redacted;
  }
  if (const json::Object* members = value.AsObject()) {
    json::Object redacted;
    for (const auto& [key, member] : *members) redacted.Set(key, RedactValue(member, hits));
    return redacted;
  }
  return value;
}

}  // namespace

bool IsCredentialPlaceholder(std::string_view placeholder) {
  static const Regex kCredential(
      "(?i)token|secret|passw|pwd|credential|private|auth|api_?key|access_?key|(^|_)key($|_)|(^|_)pat($|_)|"
      "cert|"
      "cookie|session|bearer|jwt|hmac|signing|database_url|db_url|redis_url|amqp_url|broker_url|webhook_url|"
      "dsn|"
      "conn");
  std::string_view name = Trim(placeholder, "[]");
  if (name.size() > 6 && name.ends_with(":secret")) name.remove_suffix(7);
  if (const auto halves = CutLast(name, "/"); halves.Found) name = halves.After;
  return name.empty() || name == "vault" || kCredential.Matches(name);
}

CleanText RedactForMemory(std::string_view text) {
  // Memories are answered on open routes, so a value hidden from agents goes whatever its name.
  const auto secret = [](std::string_view placeholder) {
    return IsCredentialPlaceholder(placeholder) || vault::IsHiddenPlaceholder(placeholder);
  };
  vault::RedactedSecrets redacted =
      vault::RedactSecretsWith(text, [&](std::string_view part) { return vault::RedactWhere(part, secret); });
  return {std::move(redacted.Text), redacted.Count};
}

CleanText RedactTopic(std::string_view topic) {
  CleanText clean = RedactForMemory(topic);
  if (clean.Text.size() > kMaxTopic) clean.Text = Cap(clean.Text, kMaxTopic);
  return clean;
}

CleanMeta RedactMetadata(const json::Object& metadata) {
  CleanMeta clean;
  for (const auto& [key, value] : metadata) clean.Values.Set(key, RedactValue(value, clean.Hits));
  return clean;
}

}  // namespace qv::memory
