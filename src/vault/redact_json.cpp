/*
 * Walks a JSON value recursively and builds a result with strings and object keys redacted;
 * numbers, booleans and null come back as they are.
 */
#include "vault/redact_json.h"

#include "base/collections.h"
#include "vault/redactor.h"

namespace qv::vault {

json::Value RedactTexts(const json::Value& value) {
  if (value.IsString()) return Redact(value.String()).Text;
  if (value.IsArray()) return Transform(value.Items(), RedactTexts);
  if (!value.IsObject()) return value;
  json::Object redacted;
  for (const auto& [key, member] : value.Members()) redacted.Set(Redact(key).Text, RedactTexts(member));
  return redacted;
}

}  // namespace qv::vault
