#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json/value.h"

namespace qv::json {

struct Style {
  bool Indent = false;     // By two spaces.
  bool EscapeHTML = true;  // Writes <, >, &, U+2028 and U+2029 as \u escapes.
};

// Builds JSON text token by token and places the commas. Most callers want Encode.
class Writer {
 public:
  explicit Writer(Style style = {}) : style_(style) {}

  void Null();
  void Bool(bool value);
  void Int(int64_t value);
  void Uint(uint64_t value);
  void Float(float value);
  void Double(double value);
  void String(std::string_view text);
  void Timestamp(Time time);  // RFC 3339, with as much of the fraction as is not zero.
  void Dynamic(const Value& value);
  void Dynamic(const Object& object);
  void Verbatim(std::string_view json);  // `json` must be valid.
  void Checked(const Raw& raw);          // Null unless it is valid.

  void BeginArray();
  void EndArray() { out_ += ']'; }
  void BeginObject();
  void Key(std::string_view key);
  void EndObject() { out_ += '}'; }

  std::string Finish() &&;

 private:
  // Starts a value or a key, after a comma if one is due.
  void Begin(std::string_view token);

  Style style_;
  std::string out_;
};

}  // namespace qv::json
