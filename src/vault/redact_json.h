#pragma once

#include "base/json.h"

namespace qv::vault {

// `value` with every text and key redacted. Encoding escapes some characters, after which Redact would not
// know a secret that holds one.
json::Value RedactTexts(const json::Value& value);

}  // namespace qv::vault
