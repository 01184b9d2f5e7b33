#pragma once

// How C++ types map to JSON.
//
//   bool, numbers, strings   themselves; 64-bit integers are exact
//   Time                     an RFC 3339 string
//   optional, smart pointer  null when empty, so optional<vector<T>> tells null from []
//   vector, set, span        an array, [] when empty
//   array                    an array of exactly its size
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
// Any other type, such as an enum, takes part through functions in its own namespace. FromJSON is
// needed only if the type is read. It is not called for null, and sees numbers as they were spelled.
//
//   json::Value ToJSON(Color color);  // Or anything else that can be encoded: a string_view, say.
//   Status FromJSON(const json::Value& value, Color& color);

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

template <class T>
void Write(Writer& writer, const T& value);
template <class T>
void Read(Reader& reader, T& target);

namespace internal {

template <class T>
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

  template <class T>
  void operator()(std::string_view name, const T& value, WhenEmpty when_empty = WhenEmpty::kWrite) const {
    const bool special = when_empty != WhenEmpty::kWrite && IsEmpty(value);
    if (special && when_empty == WhenEmpty::kOmit) return;
    Out.Key(name);
    special ? Out.Null() : json::Write(Out, value);
  }
};

template <class T>
void ReadErased(Reader& reader, void* target) {
  json::Read(reader, *static_cast<T*>(target));
}

struct FieldReader {
  Reader& In;

  template <class T>
  void operator()(std::string_view name, T&& target, WhenEmpty = WhenEmpty::kWrite) const {
    using Target = std::remove_reference_t<T>;
    if constexpr (std::is_lvalue_reference_v<T> && !std::is_const_v<Target>) {
      In.AddField(name, &target, &ReadErased<Target>);
    }
  }
};

template <class Key>
std::string KeyText(const Key& key) {
  if constexpr (Integer<Key>) {
    return std::to_string(key);
  } else {
    return std::string(key);
  }
}

template <class T>
Object ToObject(const T& map) {
  Object object;
  for (const auto& [key, value] : map) object.Set(KeyText(key), value);
  return object;
}

template <class T>
concept SortedByText =
    Text<typename T::key_type> && (std::same_as<typename T::key_compare, std::less<>> ||
                                   std::same_as<typename T::key_compare, std::less<typename T::key_type>>);

template <class T>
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

template <class T>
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

template <class T>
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

template <class T>
void ReadFixedArray(Reader& reader, T& array) {
  if (!reader.EnterArray()) return;
  size_t count = 0;
  while (reader.NextItem()) {
    if (count < array.size()) {
      json::Read(reader, array[count]);
    } else {
      reader.Skip();
    }
    ++count;
  }
  if (count != array.size()) reader.Reject("expected " + std::to_string(array.size()) + " items");
}

template <class T>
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
template <class T, class U>
void Store(T& target, const std::optional<U>& value) {
  if (value) target = static_cast<T>(*value);
}

}  // namespace internal

template <class T>
void Write(Writer& writer, const T& value) {
  if constexpr (std::same_as<T, Value> || std::same_as<T, Object>) {
    writer.Dynamic(value);
  } else if constexpr (std::same_as<T, Raw>) {
    writer.Checked(value);
  } else if constexpr (internal::Null<T>) {
    writer.Null();
  } else if constexpr (std::same_as<T, bool>) {
    writer.Bool(value);
  } else if constexpr (internal::Integer<T> && std::is_signed_v<T>) {
    writer.Int(value);
  } else if constexpr (internal::Integer<T>) {
    writer.Uint(value);
  } else if constexpr (std::same_as<T, float>) {
    writer.Float(value);
  } else if constexpr (std::same_as<T, double>) {
    writer.Double(value);
  } else if constexpr (internal::Text<T>) {
    writer.String(value);
  } else if constexpr (std::same_as<T, Time>) {
    writer.Timestamp(value);
  } else if constexpr (internal::kIsNullable<T>) {
    value ? json::Write(writer, *value) : writer.Null();
  } else if constexpr (internal::Custom<T>) {
    json::Write(writer, ToJSON(value));
  } else if constexpr (internal::Record<T>) {
    const internal::FieldWriter fields{writer};
    writer.BeginObject();
    T::Fields(value, fields);
    writer.EndObject();
  } else if constexpr (internal::Map<T>) {
    internal::WriteMap(writer, value);
  } else {
    static_assert(internal::List<T>, "this type needs a Fields member or a ToJSON function");
    writer.BeginArray();
    for (const typename T::value_type& item : value) json::Write(writer, item);
    writer.EndArray();
  }
}

template <class T>
void Read(Reader& reader, T& target) {
  if constexpr (std::same_as<T, Value>) {
    target = reader.ReadValue(Spelling::kNormalize);
  } else if constexpr (std::same_as<T, Object>) {
    internal::ReadObject(reader, target);
  } else if constexpr (std::same_as<T, Raw>) {
    target.Text = reader.Skip();
  } else if constexpr (std::same_as<T, bool>) {
    internal::Store(target, reader.ReadBool());
  } else if constexpr (internal::Integer<T> && std::is_signed_v<T>) {
    internal::Store(target, reader.ReadInt(std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  } else if constexpr (internal::Integer<T>) {
    internal::Store(target, reader.ReadUint(std::numeric_limits<T>::max()));
  } else if constexpr (std::floating_point<T>) {
    internal::Store(target, reader.ReadDouble());
  } else if constexpr (std::same_as<T, std::string>) {
    internal::Store(target, reader.ReadString());
  } else if constexpr (std::same_as<T, Time>) {
    internal::Store(target, reader.ReadTime());
  } else if constexpr (internal::kIsNullable<T>) {
    internal::ReadNullable(reader, target);
  } else if constexpr (requires(const Value& value) { FromJSON(value, target); }) {
    if (reader.TakeNull()) return;
    const Status read = FromJSON(reader.ReadValue(Spelling::kKeep), target);
    if (!read) reader.Reject(read.error().Message());
  } else if constexpr (internal::Record<T>) {
    const size_t first_field = reader.BeginRecord();
    const internal::FieldReader fields{reader};
    T::Fields(target, fields);
    reader.ReadRecord(first_field);
  } else if constexpr (internal::Map<T>) {
    internal::ReadMap(reader, target);
  } else if constexpr (internal::kIsFixedArray<T>) {
    internal::ReadFixedArray(reader, target);
  } else {
    static_assert(internal::List<T>, "this type needs a Fields member or a FromJSON function");
    internal::ReadList(reader, target);
  }
}

template <internal::Encodable T>
Value::Value(const T& value) : Value() {
  if constexpr (internal::Null<T>) {
    return;
  } else if constexpr (std::same_as<T, bool> || std::same_as<T, double>) {
    Assign(value);
  } else if constexpr (internal::Integer<T>) {
    Assign(std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>{value});
  } else if constexpr (internal::Text<T>) {
    *this = std::string(value);
  } else if constexpr (internal::kIsNullable<T>) {
    if (value) *this = *value;
  } else if constexpr (internal::Custom<T>) {
    *this = ToJSON(value);
  } else if constexpr (internal::Map<T> && !internal::Record<T>) {
    *this = internal::ToObject(value);
  } else if constexpr (internal::List<T> && !internal::Record<T>) {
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
