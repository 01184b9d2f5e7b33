/*
 * Turns JSON text into typed values as the caller asks for them, moving pos_ forward only. A read
 * peeks at the first character to learn the type, then scans the token and converts it; a value of
 * the wrong type is skipped whole, so that the reader stays in step with the text. Arrays and
 * objects are loops over NextItem or NextKey that must consume one value per turn. Two kinds of
 * failure are held until Outcome: a syntax error, which moves pos_ to end_, and a rejection, which
 * lets reading go on.
 */
#include "base/json/reader.h"

#include <algorithm>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json/lexical.h"
#include "base/time.h"

namespace qv::json {
namespace {

// Indexed by the value of Type, so the names must stay in the order of its enumerators.
std::string_view Describe(Type type) {
  constexpr std::string_view kNames[] = {"null",     "a boolean", "a number",
                                         "a string", "an array",  "an object"};
  return kNames[std::to_underlying(type)];
}

// Field names are ASCII.
bool SameButForCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii::ToLower(x) == ascii::ToLower(y); });
}

std::string DoesNotFit(std::string_view number, std::string_view wanted) {
  return fmt::format("expected {}, found {:.40}", wanted, number);
}

}  // namespace

Reader::Reader(std::string_view text) : pos_(text.data()), end_(text.data() + text.size()) {}
Reader::~Reader() = default;

char Reader::SkipSpace() {
  while (pos_ != end_ && internal::IsSpace(*pos_)) ++pos_;
  return pos_ != end_ ? *pos_ : '\0';
}

// The first character settles the type and the rest is checked by the scan, so "nul" counts as
// null here and fails in ScanWord. After an error the character is NUL, and the kNull returned
// then makes callers consume nothing.
Type Reader::PeekType() {
  const char c = PeekChar();
  if (c == '"') return Type::kString;
  if (c == '{') return Type::kObject;
  if (c == '[') return Type::kArray;
  if (c == '-' || ascii::IsDigit(c)) return Type::kNumber;
  if (c == 't' || c == 'f') return Type::kBool;
  if (c != 'n') SyntaxError("looking for beginning of value");
  return Type::kNull;
}

// Consumes the next value unless it has this type.
bool Reader::Expect(Type type) {
  const Type found = PeekType();
  if (found == type) return true;
  Skip();
  // A null gives the caller nothing but is no rejection. PeekType also says null after a syntax
  // error, which needs no second report.
  if (found != Type::kNull && rejection_.empty()) {
    Reject(fmt::format("expected {}, found {}", Describe(type), Describe(found)));
  }
  return false;
}

bool Reader::TakeNull() {
  if (PeekChar() != 'n') return false;
  ScanWord("null");
  return true;
}

std::optional<bool> Reader::ReadBool() {
  if (!Expect(Type::kBool)) return std::nullopt;
  return ScanBool();
}

std::optional<int64_t> Reader::ReadInt(int64_t min, int64_t max) {
  if (!Expect(Type::kNumber)) return std::nullopt;
  const std::string_view number = ScanNumber();
  // The number must be written as an integer: 5 fits, while 5.0 and 5e0 are rejected although they
  // are whole.
  const auto value = internal::ToInteger<int64_t>(number);
  if (value && *value >= min && *value <= max) return value;
  Reject(DoesNotFit(number, "an integer in range"));
  return std::nullopt;
}

std::optional<uint64_t> Reader::ReadUint(uint64_t max) {
  if (!Expect(Type::kNumber)) return std::nullopt;
  const std::string_view number = ScanNumber();
  // from_chars takes no minus sign for an unsigned type, so -0 is rejected here though ReadInt
  // reads it as 0.
  const auto value = internal::ToInteger<uint64_t>(number);
  if (value && *value <= max) return value;
  Reject(DoesNotFit(number, "an integer in range"));
  return std::nullopt;
}

std::optional<double> Reader::ReadDouble() {
  if (!Expect(Type::kNumber)) return std::nullopt;
  const std::string_view number = ScanNumber();
  const auto value = internal::ToDouble(number);
  if (!value) Reject(DoesNotFit(number, "a number in range"));
  return value;
}

std::optional<std::string_view> Reader::ReadString() {
  if (!Expect(Type::kString)) return std::nullopt;
  return Unescape(ScanString());
}

std::optional<Time> Reader::ReadTime() {
  const auto text = ReadString();
  if (!text) return std::nullopt;
  const auto time = ParseRFC3339(*text);
  if (time) return *time;
  Reject("expected an RFC 3339 time");
  return std::nullopt;
}

Value Reader::NumberValue(Spelling spelling) {
  const std::string_view number = ScanNumber();
  Value value;
  // As an integer, -0 would lose its sign, so it becomes a literal or the double -0.0. Literals
  // are not checked for range: 1e400 is held under kKeep but rejected under kNormalize.
  if (const auto whole = internal::ToInteger<int64_t>(number); whole && number != "-0") {
    value.data_ = *whole;
  } else if (spelling == Spelling::kKeep) {
    value.data_ = Value::Literal{std::string(number)};
  } else if (const auto real = internal::ToDouble(number)) {
    value.data_ = *real;
  } else {
    Reject(DoesNotFit(number, "a number in range"));
  }
  return value;
}

Value Reader::ReadValue(Spelling spelling) {
  Value value;
  switch (PeekType()) {
    case Type::kNull:
      TakeNull();
      break;
    case Type::kBool:
      value.data_ = ScanBool();
      break;
    case Type::kNumber:
      value = NumberValue(spelling);
      break;
    case Type::kString:
      value.data_.emplace<std::string>(Unescape(ScanString()));
      break;
    case Type::kArray: {
      Array& items = value.MutableArray();
      for (Enter(); NextItem();) items.push_back(ReadValue(spelling));
      break;
    }
    case Type::kObject: {
      Object& members = value.MutableObject();
      if (spelling == Spelling::kKeep) members = Object::Ordered();
      Enter();
      // A repeated key finds the member made the first time, so {"a":1,"b":2,"a":3} gives a the
      // value 3 and, when order is kept, leaves it before b.
      while (const auto key = NextKey()) {
        Value& member = members.Mutable(*key);  // First: reading on invalidates the key.
        member = ReadValue(spelling);
      }
      break;
    }
  }
  return value;
}

std::string_view Reader::Skip() {
  const Type type = PeekType();
  const char* start = pos_;
  switch (type) {
    case Type::kNull:
      TakeNull();
      break;
    case Type::kBool:
      ScanBool();
      break;
    case Type::kNumber:
      ScanNumber();
      break;
    case Type::kString:
      ScanString();
      break;
    case Type::kArray:
      for (Enter(); NextItem();) Skip();
      break;
    case Type::kObject:
      for (Enter(); NextKey();) Skip();
      break;
  }
  return {start, pos_};
}

// Needs pos_ at the opening bracket. Level 1001 fails before at_first_ is set, so the following
// Next sees neither a first item nor a comma and ends the loop.
void Reader::Enter() {
  if (++depth_ > kMaxDepth) return SyntaxError("exceeded max depth");
  ++pos_;
  at_first_ = true;
}

// Steps over the comma before an item or member, or else over the closing bracket.
bool Reader::Next(char close, std::string_view context) {
  const char c = PeekChar();
  // One flag serves every depth: an inner array or object is entered only after the outer one's
  // first Next has cleared it, and closing the inner one leaves it cleared.
  const bool first = std::exchange(at_first_, false);
  if (c == close) {
    ++pos_;
    --depth_;
    return false;
  }
  if (first) return true;
  if (c != ',') {
    SyntaxError(context);
    return false;
  }
  ++pos_;
  return true;
}

bool Reader::EnterArray() {
  if (!Expect(Type::kArray)) return false;
  Enter();
  return true;
}

bool Reader::NextItem() { return Next(']', "after array element"); }

bool Reader::EnterObject() {
  if (!Expect(Type::kObject)) return false;
  Enter();
  return true;
}

std::optional<std::string_view> Reader::NextKey() {
  if (!Next('}', "after object key:value pair")) return std::nullopt;
  if (PeekChar() != '"') {
    SyntaxError("looking for beginning of object key string");
    return std::nullopt;
  }
  const std::string_view source = ScanString();
  if (PeekChar() != ':') {
    SyntaxError("after object key");
    return std::nullopt;
  }
  ++pos_;
  return Unescape(source);
}

void Reader::AddField(std::string_view name, void* target, ReadField read) {
  if (fields_.capacity() == 0) fields_.reserve(32);
  fields_.push_back({name, target, read});
}

// An exact match wins wherever it stands; failing that, the first field that differs only in case.
// The pointer lasts until fields_ grows.
const Reader::Field* Reader::FindField(size_t first_field, std::string_view key) const {
  const Field* inexact = nullptr;
  for (const Field& field : std::span(fields_).subspan(first_field)) {
    if (field.Name.size() != key.size()) continue;
    if (field.Name == key) return &field;
    if (inexact == nullptr && SameButForCase(field.Name, key)) inexact = &field;
  }
  return inexact;
}

// This record's fields run from first_field to the end of fields_. A nested record adds its own
// behind them and cuts them off when done, even if its value was no object, so the outer ones are
// found unchanged.
void Reader::ReadRecord(size_t first_field) {
  const bool entered = EnterObject();
  while (const auto key = entered ? NextKey() : std::nullopt) {
    const Field* found = FindField(first_field, *key);
    if (found == nullptr) {
      Skip();
      continue;
    }
    const Field field = *found;  // A nested record may move fields_.
    const bool was_clean = rejection_.empty();
    field.Read(*this, field.Target);
    // The path grows from the inside out, around the first rejection only. If port is rejected
    // within server, the inner call stores "port" and the outer one makes it "server.port"; fields
    // read later find rejection_ set and leave the path alone.
    if (was_clean && !rejection_.empty()) {
      rejected_path_ = fmt::format("{}{}{}", field.Name, rejected_path_.empty() ? "" : ".", rejected_path_);
    }
  }
  fields_.resize(first_field);
}

void Reader::Reject(std::string_view reason) {
  if (rejection_.empty()) rejection_ = reason;
}

Status Reader::Outcome() const {
  // Comes first because a number cut off by a syntax error can leave a rejection too, which would
  // hide the real cause.
  if (!syntax_error_.empty()) return Error(syntax_error_).WithKind(kErrSyntax);
  if (rejection_.empty()) return {};
  if (rejected_path_.empty()) return Errorf("json: {}", rejection_).WithKind(kErrWrongType);
  return Errorf("json: field \"{}\": {}", rejected_path_, rejection_).WithKind(kErrWrongType);
}

Status Reader::Finish() {
  PeekChar();
  if (pos_ != end_) SyntaxError("after top-level value");
  return Outcome();
}

}  // namespace qv::json
