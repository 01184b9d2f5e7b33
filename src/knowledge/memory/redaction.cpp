/*
 * Replaces secrets in texts, topics and nested JSON metadata, and counts the replacements. All
 * three entry points end in RedactForMemory, so a change to what counts as a secret there reaches
 * each of them.
 */
#include "knowledge/memory/redaction.h"

#include <utility>

#include "base/text.h"
#include "vault/secret_scan.h"

namespace qv::memory {
namespace {

// Walks arrays and objects recursively and builds redacted copies; the input is left untouched.
// `hits` is added to and never reset, so one counter can run through a whole tree.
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
  // Whatever is neither text, array nor object passes unchanged.
  return value;
}

}  // namespace

CleanText RedactForMemory(std::string_view text) {
  // Memories are answered on open routes and recalled into prompts, so every value the vault knows goes,
  // whatever its name.
  vault::RedactedSecrets redacted = vault::RedactSecrets(text);
  return {std::move(redacted.Text), redacted.Count};
}

CleanText RedactTopic(std::string_view topic) {
  CleanText clean = RedactForMemory(topic);
  // Cutting before the scan could split a secret so that its remainder is no longer recognised.
  // Hits still counts replacements that the cut removes.
  if (clean.Text.size() > kMaxTopic) clean.Text = Cap(clean.Text, kMaxTopic);
  return clean;
}

CleanMeta RedactMetadata(const json::Object& metadata) {
  CleanMeta clean;
  for (const auto& [key, value] : metadata) clean.Values.Set(key, RedactValue(value, clean.Hits));
  return clean;
}

}  // namespace qv::memory
