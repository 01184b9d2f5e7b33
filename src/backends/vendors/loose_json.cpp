/*
 * Handles JSON values whose type is not known beforehand: tests them for truth, picks the first
 * usable member and renders them as text. `CoerceText` spells null, booleans and whole numbers its
 * own way and leaves the rest to `PlainText`, which calls itself for nested values. So null is
 * "None" at the top but "<nil>" inside a list.
 */
#include "backends/vendors/loose_json.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/text.h"
#include "platform/coerce/coerce.h"

namespace qv::vendors {
namespace {

std::string ShortestNumber(double number) {
  const double magnitude = std::abs(number);
  if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e6)) return FormatDouble(number);
  // The shortest form of a double fits in 32 characters. to_chars writes no terminator, so the
  // string is built from both ends: 2500000 gives "2.5e+06".
  char text[32];
  return {text, std::to_chars(text, std::end(text), number, std::chars_format::scientific).ptr};
}

std::string PlainText(const json::Value& value) {
  if (value.IsString()) return value.String();
  if (value.IsNumber()) return ShortestNumber(value.Double());
  if (value.IsBool()) return value.Bool() ? "true" : "false";
  if (value.IsArray()) return fmt::format("[{}]", Join(Transform(value.Items(), PlainText), " "));
  if (value.IsNull()) return "<nil>";

  std::vector<std::string> members;
  for (const auto& [key, member] : value.Members()) members.push_back(key + ":" + PlainText(member));
  return fmt::format("map[{}]", Join(members, " "));
}

}  // namespace

bool IsTruthy(const json::Value& value) {
  // The accessors are called without a type check, so this counts on each giving false, 0 or empty
  // for a value of another type.
  return value.Bool() || value.Double() != 0 || !value.String().empty() || !value.Items().empty() ||
         !value.Members().empty();
}

const json::Value& FirstTruthy(const json::Value& object, std::string_view key, std::string_view fallback) {
  return IsTruthy(object[key]) ? object[key] : object[fallback];
}

int64_t FirstPositive(const json::Value& object, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (const int64_t count = coerce::Int(object[key]).value_or(0); count > 0) return count;
  }
  return 0;
}

std::string CoerceText(const json::Value& value) {
  if (value.IsNull()) return "None";
  if (value.IsBool()) return value.Bool() ? "True" : "False";
  // 2500000 becomes "2500000" here, but "2.5e+06" as an element of a list, which does not pass
  // through this branch.
  if (const auto whole = value.AsInt(); whole && std::abs(value.Double()) < 1e15) {
    return std::to_string(*whole);
  }
  return PlainText(value);
}

}  // namespace qv::vendors
