#pragma once

// JSON for the whole system. Include this header; the ones in base/json/ are its parts:
// value.h for the dynamic Value, Object and Array, codec.h for records and other types.

#include <string>
#include <string_view>

#include "base/json/codec.h"   // IWYU pragma: export
#include "base/json/reader.h"  // IWYU pragma: export
#include "base/json/value.h"   // IWYU pragma: export
#include "base/json/writer.h"  // IWYU pragma: export
#include "base/result.h"

namespace qv::json {

// The JSON text of `value`, without a final line feed. Stored hashes depend on these bytes: records
// in field order, maps and objects in byte order, shortest doubles, invalid UTF-8 as \ufffd. What
// JSON cannot express (NaN, an infinity, a Raw that is not JSON) is written as null.
template <class T>
std::string Encode(const T& value, Style style = {}) {
  Writer writer(style);
  Write(writer, value);
  return std::move(writer).Finish();
}

// Encode with a two-space indent.
template <class T>
std::string EncodeIndented(const T& value) {
  return Encode(value, {.Indent = true});
}

// Whether `text` is exactly one JSON value, with any white space around it.
bool Valid(std::string_view text);

// Valid, with the reason: "unexpected end of JSON input", "invalid character 'x' looking for ...".
Status Validate(std::string_view text);

// The source text of the first value; whatever follows is not looked at. The result points into
// `text`. Blank text fails with kErrNoValue.
Result<std::string_view> FirstValue(std::string_view text);

// `text` without white space, or with a two-space indent. Order, numbers and escapes are kept.
Result<std::string> Compact(std::string_view text);
Result<std::string> Indent(std::string_view text);

// Exactly one value. Of a repeated key the last one counts.
Result<Value> Parse(std::string_view text);
Result<Value> ParseFirst(std::string_view text);

// Parse for a document that is edited and written back: objects keep the order of their keys and
// numbers their spelling.
Result<Value> ParseOrdered(std::string_view text);

// Reads exactly one value as a T, in one pass that builds nothing T has no place for. Keys match
// without case and unknown ones are ignored. A value of the wrong type fails with kErrWrongType
// (1.5 and 1.0 are no integers); null empties an optional, a container or a Value and leaves
// anything else alone.
template <class T>
Result<T> Decode(std::string_view text) {
  Reader reader(text);
  T value{};
  Read(reader, value);
  TRY(reader.Finish());
  return value;
}

// Decode over what `target` already holds: absent keys keep their values. Text that is not JSON
// changes nothing; after kErrWrongType every other field has still been read.
template <class T>
Status DecodeInto(std::string_view text, T& target) {
  TRY(Validate(text));
  Reader reader(text);
  Read(reader, target);
  return reader.Finish();
}

// As above for the first value of `text`, as request bodies are read.
template <class T>
Result<T> DecodeFirst(std::string_view text) {
  return Decode<T>(TRY(FirstValue(text)));
}
template <class T>
Status DecodeFirstInto(std::string_view text, T& target) {
  return DecodeInto(TRY(FirstValue(text)), target);
}

// Reads a dynamic value as a T, by the rules of Decode.
template <class T>
Result<T> Convert(const Value& value) {
  return Decode<T>(Encode(value));
}

// For literals whose empty list, map or text is written as null: {"tags", NullIfEmpty(tags)}.
template <class T>
Value NullIfEmpty(const T& value) {
  return value.empty() ? Value() : Value(value);
}

}  // namespace qv::json
