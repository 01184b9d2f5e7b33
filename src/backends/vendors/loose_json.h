#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json.h"

// For the records of agent programs, whose members change their names and types between versions.
namespace qv::vendors {

// False for null, false, 0 and an empty text, list or object.
bool IsTruthy(const json::Value& value);

// The first member that is truthy, else the last one named.
const json::Value& FirstTruthy(const json::Value& object, std::string_view key, std::string_view fallback);

// The first of the members that reads as a number above 0, else 0.
int64_t FirstPositive(const json::Value& object, std::initializer_list<std::string_view> keys);

// Any value as text for an error list: "None", "True", "2.5", "[1 a]", "map[code:7]".
std::string CoerceText(const json::Value& value);

}  // namespace qv::vendors
