#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

// The usual ways to make outside text fit to be shown, stored or sent.
namespace qv::vault {

// The first `limit` characters of the redacted text. A secret that was cut first would not be recognised.
// Of a huge text only the start is searched.
std::string Excerpt(std::string_view text, size_t limit);

// For what leaves the worker: the text with the worker's folders masked and its secrets redacted.
std::string Outbound(std::string_view text);

// `value` with every text and key redacted.
json::Value RedactTexts(const json::Value& value);

}  // namespace qv::vault
