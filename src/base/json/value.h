#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/traits.h"

namespace qv::json {

class Object;
class Value;

// Compilers disagree on whether Array{Array{...}} nests or copies. An array whose only item is an array is
// written Array{Value(Array{...})}.
using Array = std::vector<Value>;

enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// JSON text that is passed through: read as it stands in the source (null too), written without
// its white space. Empty means absent, and is written as null.
struct Raw {
  std::string Text;

  bool empty() const { return Text.empty(); }
  bool operator==(const Raw&) const = default;
};

// Any JSON value. It converts from whatever Encode takes, so literals read naturally:
//
//   json::Object{{"key", task.Key}, {"tags", json::Array{"a", 1}}, {"ended", optional_time}}
//
// Reading never fails and never inserts: `v["usage"]["tokens"].Int()` is 0 when anything on the way
// is missing or of another type. Changes go through Set, Append and the Mutable accessors; there is
// no `v["key"] = x`.
class Value {
 public:
  Value() noexcept;
  Value(std::string text);
  Value(Array items);
  Value(Object members);
  Value(const Raw& raw);  // As by ParseOrdered; null when it is not JSON.
  template <internal::Encodable T>
  Value(const T& value);  // A record becomes an ordered object.

  // A number that is written exactly as `literal` ("1.50"); null when that is no JSON number.
  static Value Number(std::string_view literal);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(Value other) & noexcept;
  ~Value();

  Type GetType() const;
  bool IsNull() const { return GetType() == Type::kNull; }
  bool IsBool() const { return GetType() == Type::kBool; }
  bool IsNumber() const { return GetType() == Type::kNumber; }
  bool IsString() const { return GetType() == Type::kString; }
  bool IsArray() const { return GetType() == Type::kArray; }
  bool IsObject() const { return GetType() == Type::kObject; }

  // Forgiving: false, zero or empty for a value of another type.
  bool Bool() const;
  int64_t Int() const;  // Drops a fraction, and stops at the ends of the range.
  double Double() const;
  const std::string& String() const;
  const Array& Items() const;
  const Object& Members() const;
  std::vector<std::string> Strings() const;  // Those of the items that are strings.

  // Strict: nothing for a value of another type.
  std::optional<bool> AsBool() const;
  std::optional<int64_t> AsInt() const;  // Whole numbers only, which 3.0 is.
  std::optional<double> AsDouble() const;
  std::optional<std::string> AsString() const;
  const Array* AsArray() const;
  const Object* AsObject() const;

  // Null when there is no such member or item. Keys match exactly.
  const Value& operator[](std::string_view key) const;
  const Value& operator[](size_t index) const;
  const Value* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }

  // These first replace a value of another type by an empty object or array.
  Object& MutableObject();
  Array& MutableArray();
  Value& Set(std::string_view key, Value value);  // Returns the stored member.
  Value& Append(Value value);                     // Returns the stored item.

  // Numbers compare by value, objects regardless of order.
  bool operator==(const Value& other) const;

 private:
  friend class Reader;
  friend class Writer;

  struct Literal {
    std::string Text;
  };

  // Out of line, to keep the variant's machinery out of every file that builds a value.
  void Assign(bool value);
  void Assign(int64_t value);
  void Assign(uint64_t value);
  void Assign(double value);

  std::variant<std::monostate, bool, int64_t, double, Literal, std::string, Array, std::unique_ptr<Object>>
      data_;
};

// Members by key, written and iterated in byte order of the keys unless the object is Ordered. A
// reference to a member stays valid until that member is erased.
class Object {
  using Storage = std::map<std::string, Value, std::less<>>;

 public:
  using Member = std::pair<const std::string, Value>;

  // One {"key", value} of a literal.
  struct Entry {
    std::string_view Key;
    mutable Value Content;  // Lets it be moved out of the initializer list.
  };

  class Iterator {
   public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;

    const Member& operator*() const { return listed_ != nullptr ? **listed_ : *sorted_; }
    const Member* operator->() const { return &**this; }
    Iterator& operator++();
    Iterator operator++(int);
    bool operator==(const Iterator&) const = default;

   private:
    friend class Object;
    Storage::const_iterator sorted_{};
    const Member* const* listed_ = nullptr;
  };

  Object() noexcept;
  Object(std::initializer_list<Entry> entries);

  // An object that keeps its keys in the order in which they were first set.
  static Object Ordered(std::initializer_list<Entry> entries = {});

  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(Object other) & noexcept;
  ~Object();

  // Null when absent. Never inserts.
  const Value& operator[](std::string_view key) const;
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  std::vector<std::string> Keys() const;

  // Adds or replaces a member, and returns it.
  Value& Set(std::string_view key, Value value);
  // The member to change in place, added as null when absent.
  Value& Mutable(std::string_view key);
  // Sets every member of `other`.
  void Merge(const Object& other);
  // Whether there was such a member.
  bool Erase(std::string_view key);

  bool empty() const { return members_.empty(); }
  size_t size() const { return members_.size(); }
  Iterator begin() const;
  Iterator end() const;

  bool operator==(const Object& other) const;

 private:
  Storage members_;
  std::vector<const Member*> order_;  // Kept only when ordered_.
  bool ordered_ = false;
};

// How test failures show these types.
void PrintTo(const Value& value, std::ostream* out);
void PrintTo(const Object& object, std::ostream* out);

}  // namespace qv::json
