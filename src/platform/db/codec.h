#pragma once

// How C++ types map to parameters and columns.
//
//   bool, integers, float, double     boolean and the number types
//   string, string_view, literals     text, or any type's text form; NUL and bad UTF-8 become U+FFFD
//   Time, Duration, Decimal, Bytes    timestamptz (also timestamp and date), interval, numeric, bytea
//   an enum with ToJSON and FromJSON  text
//   optional<T>, nullopt              NULL when empty
//   vector, set or span of the above  an array; a list is also read from a JSON array or a pgvector
//   Vector                            a pgvector parameter
//   json::Value, Object, Array, Raw   JSON, as are maps, records with Fields and lists of those
//   AsJSON(x), JSON<T>                JSON for what would otherwise map differently
//
// NULL reads as empty into an optional, a list, Bytes and the JSON types. Into anything else it is an error.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/decimal.h"
#include "base/json.h"
#include "base/result.h"

namespace qv::db {

struct Bytes {
  std::string Data;

  bool operator==(const Bytes&) const = default;
};

struct Vector {
  std::span<const float> Values;
};

// A JSON column read as a T: `QueryOne<JSON<Plan>>(ctx, "SELECT plan FROM ...")`.
template <class T>
struct JSON {
  T Value{};
};

// A JSON parameter made of a text, a number or a list of them.
template <class T>
json::Raw AsJSON(const T& value) {
  return {json::Encode(value)};
}

// PostgreSQL's number for a type.
enum class TypeID : uint32_t {
  kInferred = 0,
  kBytea = 17,
  kJSON = 114,
  kDate = 1082,
  kTimestamp = 1114,
  kTimestampTz = 1184,
  kInterval = 1186,
  kJSONB = 3802,
};

constexpr bool IsJSON(TypeID type) { return type == TypeID::kJSON || type == TypeID::kJSONB; }

// A value on its way to the server, in text form. No text is NULL.
struct Param {
  std::optional<std::string> Text;
  TypeID Type = TypeID::kInferred;
};

// A value as the server sent it.
struct Cell {
  std::string_view Text;
  TypeID Type = TypeID::kInferred;
  bool Null = false;
};

namespace internal {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsJSONWrapper = false;
template <class T>
inline constexpr bool kIsJSONWrapper<JSON<T>> = true;

template <class T, class... Types>
concept OneOf = (std::same_as<T, Types> || ...);
template <class T>
concept Interval = requires { typename T::rep; } && std::convertible_to<T, Duration>;
template <class T>
concept Moment = requires { typename T::clock; } && std::convertible_to<T, Time>;
template <class T>
concept Basic = std::is_arithmetic_v<T> || std::is_enum_v<T> || json::internal::Text<T> || Moment<T>;
template <class T>
concept Scalar = Basic<T> || Interval<T> || OneOf<T, Decimal, Bytes>;
template <class T>
concept Element = Scalar<T> || (kIsOptional<T> && Scalar<typename T::value_type>);
template <class T>
concept ArrayLike = json::internal::List<T> && !json::internal::Record<T> && Element<typename T::value_type>;

// Aggregates that stand for one column rather than for a row.
template <class T>
concept Wrapper = kIsJSONWrapper<T> || OneOf<T, Bytes, json::Raw>;

// The server infers most types from the statement, but would misread `NOW() - $1`.
template <class T>
inline constexpr TypeID kTypeOf = Interval<T>              ? TypeID::kInterval
                                  : Moment<T>              ? TypeID::kTimestampTz
                                  : std::same_as<T, Bytes> ? TypeID::kBytea
                                                           : TypeID::kInferred;

std::string Format(std::string_view text);
std::string Format(float number);
std::string Format(double number);
std::string Format(Time time);
std::string Format(Duration duration);
std::string Format(const Decimal& number);
std::string Format(const Bytes& bytes);
std::string Format(Vector vector);
std::string FormatArray(std::span<const Param> items);

Status Parse(const Cell& cell, bool& out);
Status Parse(const Cell& cell, float& out);
Status Parse(const Cell& cell, double& out);
Status Parse(const Cell& cell, std::string& out);
Status Parse(const Cell& cell, Time& out);
Status Parse(const Cell& cell, Duration& out);
Status Parse(const Cell& cell, Decimal& out);
Status Parse(const Cell& cell, Bytes& out);
Result<int64_t> ParseInteger(const Cell& cell, int64_t min, uint64_t max);
Result<std::vector<std::optional<std::string>>> SplitArray(const Cell& cell);

inline constexpr ErrorKind kErrNull{"the value is NULL"};

}  // namespace internal

template <class T>
Param ToParam(const T& value) {
  if constexpr (json::internal::Null<T>) {
    return {};
  } else if constexpr (internal::kIsOptional<T>) {
    return value ? ToParam(*value) : Param{.Type = internal::kTypeOf<typename T::value_type>};
  } else if constexpr (std::same_as<T, bool>) {
    return {value ? "true" : "false"};
  } else if constexpr (json::internal::Integer<T>) {
    return {std::to_string(value)};
  } else if constexpr (std::is_enum_v<T>) {
    return ToParam(json::Value(ToJSON(value)).String());
  } else if constexpr (internal::Scalar<T> || std::same_as<T, Vector>) {
    return {internal::Format(value), internal::kTypeOf<T>};
  } else if constexpr (std::same_as<T, json::Raw>) {
    return value.empty() ? Param() : ToParam(value.Text);
  } else if constexpr (internal::kIsJSONWrapper<T>) {
    return {json::Encode(value.Value)};
  } else if constexpr (internal::ArrayLike<T>) {
    std::vector<Param> items;
    for (const typename T::value_type& item : value) items.push_back(ToParam(item));
    return {internal::FormatArray(items)};
  } else {
    return {json::Encode(value)};
  }
}

template <class T>
Status FromCell(const Cell& cell, T& out);

namespace internal {

template <class T>
Status FromJSONCell(const Cell& cell, T& out) {
  out = cell.Null ? T{} : TRY(json::Decode<T>(cell.Text));
  return {};
}

template <class T>
Status FromArrayCell(const Cell& cell, T& out) {
  if constexpr (Basic<typename T::value_type>) {
    if (IsJSON(cell.Type) || cell.Text.starts_with('[')) return FromJSONCell(cell, out);
  }
  out.clear();
  for (const std::optional<std::string>& text : TRY(SplitArray(cell))) {
    typename T::value_type item{};
    TRY(FromCell(text ? Cell{.Text = *text} : Cell{.Null = true}, item));
    out.insert(out.end(), std::move(item));
  }
  return {};
}

}  // namespace internal

template <class T>
Status FromCell(const Cell& cell, T& out) {
  if constexpr (internal::kIsOptional<T>) {
    out.reset();
    if (cell.Null) return {};
    out = typename T::value_type{};
    return FromCell(cell, *out);
  } else if constexpr (json::internal::Integer<T>) {
    out = static_cast<T>(
        TRY(internal::ParseInteger(cell, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    if (cell.Null) return internal::kErrNull;
    return FromJSON(json::Value(cell.Text), out);
  } else if constexpr (internal::Scalar<T>) {
    if (cell.Null && !std::same_as<T, Bytes>) return internal::kErrNull;
    return internal::Parse(cell, out);
  } else if constexpr (std::same_as<T, json::Raw>) {
    out.Text = cell.Text;
    return {};
  } else if constexpr (internal::kIsJSONWrapper<T>) {
    return internal::FromJSONCell(cell, out.Value);
  } else if constexpr (internal::ArrayLike<T>) {
    return internal::FromArrayCell(cell, out);
  } else {
    return internal::FromJSONCell(cell, out);
  }
}

}  // namespace qv::db
