#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/result.h"

// The input schemas of tools, derived from their argument records, and the check of a call's arguments
// against one. Only what such records give is known: objects with listed properties, the scalar types,
// lists, maps of texts and free objects.
namespace qv::mcp {

namespace internal {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
json::Value SchemaOf() {
  if constexpr (IsOptional<T>::value) {
    return SchemaOf<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return json::Object{{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    return json::Object{{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return json::Object{{"type", "number"}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json::Object{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    return json::Object{{"type", "object"}, {"additionalProperties", json::Object{{"type", "string"}}}};
  } else if constexpr (std::is_same_v<T, json::Object>) {
    return json::Object{{"type", "object"}};
  } else if constexpr (IsVector<T>::value) {
    return json::Object{{"type", "array"}, {"items", SchemaOf<typename T::value_type>()}};
  } else {
    static_assert(sizeof(T) == 0, "no schema for this field type");
  }
}

}  // namespace internal

// An object schema with a property for each field of `Args`, in the record's order. The fields named in
// `required` must be given, and no other property is accepted.
template <class Args>
json::Value InputSchema(std::initializer_list<std::string_view> required = {}) {
  json::Object properties = json::Object::Ordered();
  Args probe{};
  Args::Fields(probe, [&properties]<class T>(std::string_view name, T&, auto&&...) {
    properties.Set(name, internal::SchemaOf<T>());
  });
  json::Object schema = json::Object::Ordered({{"type", "object"}, {"properties", std::move(properties)}});
  if (required.size() > 0) {
    json::Array names;
    for (std::string_view name : required) names.emplace_back(std::string(name));
    schema.Set("required", std::move(names));
  }
  schema.Set("additionalProperties", false);
  return schema;
}

// Whether `value` fits `schema`; the error names the first place that does not.
Status CheckSchema(const json::Value& schema, const json::Value& value);

}  // namespace qv::mcp
