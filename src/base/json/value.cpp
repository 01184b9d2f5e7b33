/*
 * Holds a JSON value in one variant, data_, and an object's members in a map with an optional
 * record of their order. Reading tolerates a mismatch: the As accessors give nothing or a null
 * pointer, and the plain ones turn that into false, zero or a shared empty value. Building goes
 * through MutableObject and MutableArray, which replace whatever else the value held. An ordered
 * Object keeps pointers to its own map entries in order_, so copying, moving and erasing must keep
 * the two in step.
 */
#include "base/json/value.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>

#include "base/json.h"
#include "base/json/lexical.h"

namespace qv::json {
namespace {

// Exactly 2^63. The largest int64_t is one less and has no exact double, so range checks use this
// with >=.
constexpr double kTwoTo63 = 9223372036854775808.0;

template <class T>
const T& Empty() {
  static const T kEmpty;
  return kEmpty;
}

}  // namespace

Value::Value() noexcept = default;
Value::Value(std::string text) : data_(std::move(text)) {}
Value::Value(Array items) : data_(std::move(items)) {}
Value::Value(Object members) : data_(std::make_unique<Object>(std::move(members))) {}
Value::~Value() = default;

Value::Value(const Raw& raw) {
  if (auto parsed = ParseOrdered(raw.Text)) data_.swap(parsed->data_);
}

// Text that does not parse, or that is some other value such as true, gives null.
Value Value::Number(std::string_view literal) {
  Value value(Raw{std::string(literal)});
  return value.IsNumber() ? value : Value();
}

Value::Value(const Value& other) {
  std::visit(
      [this]<class T>(const T& held) {
        if constexpr (std::same_as<T, std::unique_ptr<Object>>) {
          data_ = std::make_unique<Object>(*held);
        } else {
          data_.emplace<T>(held);
        }
      },
      other.data_);
}

// Leaves null behind, so that no Value ever holds an empty object pointer.
Value::Value(Value&& other) noexcept : data_(std::move(other.data_)) {
  other.data_.emplace<std::monostate>();
}

// Taking the argument by value makes v = v["a"] work: the child is copied out before the old
// content that holds it is destroyed. The pointer emptied by the move is left in a parameter that
// is about to die.
Value& Value::operator=(Value other) & noexcept {
  data_ = std::move(other.data_);
  return *this;
}

void Value::Assign(bool value) { data_ = value; }
void Value::Assign(int64_t value) { data_ = value; }
void Value::Assign(double value) { data_ = value; }

void Value::Assign(uint64_t value) {
  if (std::in_range<int64_t>(value)) {
    data_ = static_cast<int64_t>(value);
  } else {
    // From 2^63 up the digits are stored, since as a double 18446744073709551615 would become
    // 18446744073709551616.
    data_ = Literal{std::to_string(value)};
  }
}

Type Value::GetType() const {
  using enum Type;
  // One entry per alternative of data_, in the same order; int64_t, double and Literal are all
  // numbers.
  static constexpr Type kByIndex[] = {kNull, kBool, kNumber, kNumber, kNumber, kString, kArray, kObject};
  return kByIndex[data_.index()];
}

bool Value::Bool() const { return AsBool().value_or(false); }

int64_t Value::Int() const {
  if (const auto whole = AsInt()) return *whole;
  const double number = Double();
  // Converting a double that is out of range is undefined, so NaN and the bounds are dealt with
  // before the cast: 2.9 gives 2, 1e300 the largest int64_t and -1e300 the smallest.
  if (std::isnan(number)) return 0;
  if (number >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::max(number, -kTwoTo63));
}

double Value::Double() const { return AsDouble().value_or(0); }

const std::string& Value::String() const {
  const auto* text = std::get_if<std::string>(&data_);
  return text != nullptr ? *text : Empty<std::string>();
}

const Array& Value::Items() const { return IsArray() ? *AsArray() : Empty<Array>(); }

const Object& Value::Members() const { return IsObject() ? *AsObject() : Empty<Object>(); }

std::vector<std::string> Value::Strings() const {
  std::vector<std::string> texts;
  for (const Value& item : Items()) {
    if (item.IsString()) texts.push_back(item.String());
  }
  return texts;
}

std::optional<bool> Value::AsBool() const {
  if (const auto* flag = std::get_if<bool>(&data_)) return *flag;
  return std::nullopt;
}

std::optional<int64_t> Value::AsInt() const {
  if (const auto* whole = std::get_if<int64_t>(&data_)) return *whole;
  const auto number = AsDouble();
  // Whole doubles and literals count as integers, so the literal 1e3 gives 1000 and 2.5 gives
  // nothing. NaN is caught by the != and infinity by the range check.
  if (!number || std::trunc(*number) != *number || std::abs(*number) >= kTwoTo63) {
    return std::nullopt;
  }
  return static_cast<int64_t>(*number);
}

std::optional<double> Value::AsDouble() const {
  if (const auto* number = std::get_if<double>(&data_)) return *number;
  if (const auto* whole = std::get_if<int64_t>(&data_)) return static_cast<double>(*whole);
  if (const auto* literal = std::get_if<Literal>(&data_)) return internal::ToDouble(literal->Text);
  return std::nullopt;
}

std::optional<std::string> Value::AsString() const {
  if (IsString()) return String();
  return std::nullopt;
}

const Array* Value::AsArray() const { return std::get_if<Array>(&data_); }

const Object* Value::AsObject() const {
  const auto* object = std::get_if<std::unique_ptr<Object>>(&data_);
  return object != nullptr ? object->get() : nullptr;
}

const Value& Value::operator[](std::string_view key) const { return Members()[key]; }

const Value& Value::operator[](size_t index) const {
  const Array& items = Items();
  return index < items.size() ? items[index] : Empty<Value>();
}

const Value* Value::Find(std::string_view key) const { return Members().Find(key); }

// Whatever else the value held is discarded, so a string becomes an empty object without notice;
// an existing object is returned as it is.
Object& Value::MutableObject() {
  if (!IsObject()) data_ = std::make_unique<Object>();
  return *std::get<std::unique_ptr<Object>>(data_);
}

Array& Value::MutableArray() { return IsArray() ? std::get<Array>(data_) : data_.emplace<Array>(); }

// The parameter is separate from the old content by the time MutableObject discards that, so with
// v holding 5, v.Set("a", v) gives {"a":5}.
Value& Value::Set(std::string_view key, Value value) { return MutableObject().Set(key, std::move(value)); }

Value& Value::Append(Value value) { return MutableArray().emplace_back(std::move(value)); }

bool Value::operator==(const Value& other) const {
  if (GetType() != other.GetType()) return false;
  switch (GetType()) {
    case Type::kNull:
      return true;
    case Type::kBool:
      return Bool() == other.Bool();
    case Type::kNumber:
      // Both views must agree. 1 equals 1.0, while 9007199254740992 and 9007199254740993 are the
      // same double and only AsInt tells them apart; for 0.5 AsInt gives nothing on either side
      // and the doubles decide.
      return AsInt() == other.AsInt() && AsDouble() == other.AsDouble();
    case Type::kString:
      return String() == other.String();
    case Type::kArray:
      return Items() == other.Items();
    case Type::kObject:
      return Members() == other.Members();
  }
  return false;
}

Object::Iterator& Object::Iterator::operator++() {
  if (listed_ != nullptr) {
    ++listed_;
  } else {
    ++sorted_;
  }
  return *this;
}

Object::Iterator Object::Iterator::operator++(int) {
  const Iterator before = *this;
  ++*this;
  return before;
}

Object::Object() noexcept = default;
Object::Object(Object&& other) noexcept = default;
Object::~Object() = default;

Object::Object(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) Set(entry.Key, std::move(entry.Content));
}

Object Object::Ordered(std::initializer_list<Entry> entries) {
  Object object;
  object.ordered_ = true;
  for (const Entry& entry : entries) object.Set(entry.Key, std::move(entry.Content));
  return object;
}

// ordered_ is set first because Merge adds members through Mutable, which reads it. Copying order_
// itself would leave pointers into the other object's map.
Object::Object(const Object& other) : ordered_(other.ordered_) { Merge(other); }

// The pointers in order_ stay valid because they are swapped along with the map that owns the
// entries.
Object& Object::operator=(Object other) & noexcept {
  members_.swap(other.members_);
  order_.swap(other.order_);
  ordered_ = other.ordered_;
  return *this;
}

const Value& Object::operator[](std::string_view key) const {
  const Value* member = Find(key);
  return member != nullptr ? *member : Empty<Value>();
}

const Value* Object::Find(std::string_view key) const {
  const auto found = members_.find(key);
  return found != members_.end() ? &found->second : nullptr;
}

Value* Object::Find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).Find(key)); }

std::vector<std::string> Object::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(size());
  for (const Member& member : *this) keys.push_back(member.first);
  return keys;
}

Value& Object::Set(std::string_view key, Value value) { return Mutable(key) = std::move(value); }

// An absent key is added with a null value and goes last in an ordered object; a key already there
// keeps its place. order_ stores the entry's address, so members_ has to be a container that never
// moves its entries.
Value& Object::Mutable(std::string_view key) {
  const auto [member, added] = members_.try_emplace(std::string(key));
  if (added && ordered_) order_.push_back(&*member);
  return member->second;
}

void Object::Merge(const Object& other) {
  for (const auto& [key, value] : other) Set(key, value);
}

bool Object::Erase(std::string_view key) {
  const auto found = members_.find(key);
  if (found == members_.end()) return false;
  // Must come before the entry is erased, while its address can still be taken. In an object
  // without order, order_ is empty and this does nothing.
  std::erase(order_, &*found);
  members_.erase(found);
  return true;
}

Object::Iterator Object::begin() const {
  Iterator first;
  if (ordered_) {
    first.listed_ = order_.data();
  } else {
    first.sorted_ = members_.begin();
  }
  return first;
}

Object::Iterator Object::end() const {
  Iterator last;
  if (ordered_) {
    last.listed_ = order_.data() + order_.size();
  } else {
    last.sorted_ = members_.end();
  }
  return last;
}

// Order does not count: {"a":1,"b":2} equals an ordered object that lists b first.
bool Object::operator==(const Object& other) const { return members_ == other.members_; }

void PrintTo(const Value& value, std::ostream* out) { *out << Encode(value); }
void PrintTo(const Object& object, std::ostream* out) { *out << Encode(object); }

}  // namespace qv::json
