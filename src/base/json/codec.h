#pragma once

// How C++ types map to JSON.
//
//   bool, numbers, strings   themselves; 64-bit integers are exact
//   Time                     an RFC 3339 string
//   optional, smart pointer  null when empty, so optional<vector<T>> tells null from []
//   vector, set, span        an array, [] when empty
//   map                      an object in byte order; keys are strings or integers
//   Value, Object, Raw       see value.h
//
// A record lists its fields once, for reading and writing. It embeds another record by calling that
// record's Fields; a computed field is only written.
//
//   static void Fields(auto& self, auto&& field) {
//     Header::Fields(self.Head, field);
//     field("name", self.Name);
//     field("url", self.URL, json::kOmitEmpty);
//     field("total", self.Total());
//   }
//
// Any other type, such as an enum, takes part through functions in its own namespace. FromJson is
// needed only if the type is read. It is not called for null, and sees numbers as they were spelled.
//
//   json::Value ToJson(Color color);  // Or anything else that can be encoded: a string_view, say.
//   Status FromJson(const json::Value& value, Color& color);

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json/reader.h"
#include "base/json/traits.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace qv::json {

// What becomes of a field that is false, zero, null, "" or an empty container. An optional is empty
// only when it holds nothing, and a record never is.
enum class WhenEmpty : uint8_t { kWrite, kOmit, kNull };
inline constexpr WhenEmpty kOmitEmpty = WhenEmpty::kOmit;
inline constexpr WhenEmpty kNullIfEmpty = WhenEmpty::kNull;

template <typename T>
void Write(Writer& writer, const T& value);
template <typename T>
void Read(Reader& reader, T& target);

namespace detail {

template <typename T>
bool IsEmpty(const T& value) {
  if constexpr (std::same_as<T, Value>) {
    return value.IsNull();
  } else if constexpr (kIsNullable<T>) {
    return !value;
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::same_as<T, Time>) {
    return value == T{};
  } else {
    return false;
  }
}

struct FieldWriter {
  Writer& Out;

  template <typename T>
  void operator()(std::string_view name, const T& value, WhenEmpty when_empty = WhenEmpty::kWrite) const {
    const bool special = when_empty != WhenEmpty::kWrite && IsEmpty(value);
    if (special && when_empty == WhenEmpty::kOmit) return;
    Out.Key(name);
    special ? Out.Null() : json::Write(Out, value);
  }
};

template <typename T>
void ReadErased(Reader& reader, void* target) {
  json::Read(reader, *static_cast<T*>(target));
}

struct FieldReader {
  Reader& In;

  template <typename T>
  void operator()(std::string_view name, T&& target, WhenEmpty = WhenEmpty::kWrite) const {
    using Target = std::remove_reference_t<T>;
    if constexpr (std::is_lvalue_reference_v<T> && !std::is_const_v<Target>) {
      In.AddField(name, &target, &ReadErased<Target>);
    }
  }
};

template <typename Key>
std::string KeyText(const Key& key) {
  if constexpr (Integer<Key>) {
    return std::to_string(key);
  } else {
    return std::string(key);
  }
}

template <typename T>
Object ToObject(const T& map) {
  Object object;
  for (const auto& [key, value] : map) object.Set(KeyText(key), value);
  return object;
}

template <typename T>
concept SortedByText =
    Text<typename T::key_type> && (std::same_as<typename T::key_compare, std::less<>> ||
                                   std::same_as<typename T::key_compare, std::less<typename T::key_type>>);

template <typename T>
void WriteMap(Writer& writer, const T& map) {
  if constexpr (SortedByText<T>) {
    writer.BeginObject();
    for (const auto& [key, value] : map) {
      writer.Key(key);
      json::Write(writer, value);
    }
    writer.EndObject();
  } else {
    writer.Dynamic(ToObject(map));
  }
}

template <typename T>
void ReadNullable(Reader& reader, T& target) {
  if (reader.TakeNull()) return target.reset();
  if constexpr (requires { typename T::element_type; }) {
    // A fresh one, because others may share the old one.
    auto fresh = std::make_unique<std::remove_const_t<typename T::element_type>>();
    json::Read(reader, *fresh);
    target = std::move(fresh);
  } else {
    if (!target) target = typename T::value_type();
    json::Read(reader, *target);
  }
}

template <typename T>
void ReadList(Reader& reader, T& list) {
  if (reader.TakeNull()) return list.clear();
  if (!reader.EnterArray()) return;
  list.clear();
  while (reader.NextItem()) {
    typename T::value_type item{};
    json::Read(reader, item);
    list.insert(list.end(), std::move(item));
  }
}

template <typename T>
void ReadMap(Reader& reader, T& map) {
  if (reader.TakeNull()) return map.clear();
  if (!reader.EnterObject()) return;
  while (const auto text = reader.NextKey()) {
    typename T::key_type key{};
    if constexpr (Integer<typename T::key_type>) {
      Reader key_reader(*text);
      json::Read(key_reader, key);
      if (!key_reader.Finish()) reader.Reject("expected an integer key");
    } else {
      key = *text;
    }
    typename T::mapped_type value{};
    json::Read(reader, value);
    map.insert_or_assign(std::move(key), std::move(value));
  }
}

void ReadObject(Reader& reader, Object& object);

// Assigns what was read, if anything was.
template <typename T, typename U>
void Store(T& target, const std::optional<U>& value) {
  if (value) target = static_cast<T>(*value);
}

}  // namespace detail

template <typename T>
void Write(Writer& writer, const T& value) {
  if constexpr (std::same_as<T, Value> || std::same_as<T, Object>) {
    writer.Dynamic(value);
  } else if constexpr (std::same_as<T, Raw>) {
    writer.Checked(value);
  } else if constexpr (detail::Null<T>) {
    writer.Null();
  } else if constexpr (std::same_as<T, bool>) {
    writer.Bool(value);
  } else if constexpr (detail::Integer<T> && std::is_signed_v<T>) {
    writer.Int(value);
  } else if constexpr (detail::Integer<T>) {
    writer.Uint(value);
  } else if constexpr (std::same_as<T, float>) {
    writer.Float(value);
  } else if constexpr (std::same_as<T, double>) {
    writer.Double(value);
  } else if constexpr (detail::Text<T>) {
    writer.String(value);
  } else if constexpr (std::same_as<T, Time>) {
    writer.Timestamp(value);
  } else if constexpr (detail::kIsNullable<T>) {
    value ? json::Write(writer, *value) : writer.Null();
  } else if constexpr (detail::Custom<T>) {
    json::Write(writer, ToJson(value));
  } else if constexpr (detail::Record<T>) {
    const detail::FieldWriter fields{writer};
    writer.BeginObject();
    T::Fields(value, fields);
    writer.EndObject();
  } else if constexpr (detail::Map<T>) {
    detail::WriteMap(writer, value);
  } else {
    static_assert(detail::List<T>, "this type needs a Fields member or a ToJson function");
    writer.BeginArray();
    for (const typename T::value_type& item : value) json::Write(writer, item);
    writer.EndArray();
  }
}

template <typename T>
void Read(Reader& reader, T& target) {
  if constexpr (std::same_as<T, Value>) {
    target = reader.ReadValue(Spelling::kNormalize);
  } else if constexpr (std::same_as<T, Object>) {
    detail::ReadObject(reader, target);
  } else if constexpr (std::same_as<T, Raw>) {
    target.Text = reader.Skip();
  } else if constexpr (std::same_as<T, bool>) {
    detail::Store(target, reader.ReadBool());
  } else if constexpr (detail::Integer<T> && std::is_signed_v<T>) {
    detail::Store(target, reader.ReadInt(std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  } else if constexpr (detail::Integer<T>) {
    detail::Store(target, reader.ReadUint(std::numeric_limits<T>::max()));
  } else if constexpr (std::floating_point<T>) {
    detail::Store(target, reader.ReadDouble());
  } else if constexpr (std::same_as<T, std::string>) {
    detail::Store(target, reader.ReadString());
  } else if constexpr (std::same_as<T, Time>) {
    detail::Store(target, reader.ReadTime());
  } else if constexpr (detail::kIsNullable<T>) {
    detail::ReadNullable(reader, target);
  } else if constexpr (requires(const Value& value) { FromJson(value, target); }) {
    if (reader.TakeNull()) return;
    const Status read = FromJson(reader.ReadValue(Spelling::kKeep), target);
    if (!read) reader.Reject(read.error().Message());
  } else if constexpr (detail::Record<T>) {
    const size_t first_field = reader.BeginRecord();
    const detail::FieldReader fields{reader};
    T::Fields(target, fields);
    reader.ReadRecord(first_field);
  } else if constexpr (detail::Map<T>) {
    detail::ReadMap(reader, target);
  } else {
    static_assert(detail::List<T>, "this type needs a Fields member or a FromJson function");
    detail::ReadList(reader, target);
  }
}

template <detail::Encodable T>
Value::Value(const T& value) : Value() {
  if constexpr (detail::Null<T>) {
    return;
  } else if constexpr (std::same_as<T, bool> || std::same_as<T, double>) {
    Assign(value);
  } else if constexpr (detail::Integer<T>) {
    Assign(std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>{value});
  } else if constexpr (detail::Text<T>) {
    *this = std::string(value);
  } else if constexpr (detail::kIsNullable<T>) {
    if (value) *this = *value;
  } else if constexpr (detail::Custom<T>) {
    *this = ToJson(value);
  } else if constexpr (detail::Map<T> && !detail::Record<T>) {
    *this = detail::ToObject(value);
  } else if constexpr (detail::List<T> && !detail::Record<T>) {
    MutableArray();
    for (const typename T::value_type& item : value) Append(item);
  } else {
    // Through the text, so that a record instantiates no third walk over its fields.
    Writer writer({.EscapeHTML = false});
    json::Write(writer, value);
    *this = Raw{std::move(writer).Finish()};
  }
}

}  // namespace qv::json
