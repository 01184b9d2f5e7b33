#pragma once

#include <cstdint>
#include <optional>

#include "base/json.h"

// Numbers from JSON that spells them loosely: as numbers, as text with white space around it, or as
// booleans, which count as 1 and 0. Anything else gives nothing.
namespace qv::coerce {

// A number loses its fraction; a text must be a whole decimal number.
std::optional<int64_t> Int(const json::Value& value);

std::optional<double> Float(const json::Value& value);

}  // namespace qv::coerce
