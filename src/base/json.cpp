/*
 * Builds the functions for whole JSON texts from Reader and Writer. The reading calls are not
 * checked one by one: a failure shows in Finish, or in Outcome where more text may follow the
 * value.
 */
#include "base/json.h"

#include <utility>

namespace qv::json {
namespace {

Result<Value> ParseAs(std::string_view text, Spelling spelling) {
  Reader reader(text);
  Value value = reader.ReadValue(spelling);
  TRY(reader.Finish());
  return value;
}

Result<std::string> Restyle(std::string_view text, Style style) {
  // Verbatim is thus given only text that is known to be one JSON value.
  TRY(Validate(text));
  Writer writer(style);
  writer.Verbatim(text);
  return std::move(writer).Finish();
}

}  // namespace

bool Valid(std::string_view text) { return Validate(text).has_value(); }

Status Validate(std::string_view text) {
  Reader reader(text);
  reader.Skip();
  return reader.Finish();
}

Result<std::string_view> FirstValue(std::string_view text) {
  // Tested up front, so that callers can tell an absent value from a malformed one.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return kErrNoValue;
  Reader reader(text);
  const std::string_view first = reader.Skip();
  TRY(reader.Outcome());
  return first;
}

Result<std::string> Compact(std::string_view text) { return Restyle(text, {.EscapeHTML = false}); }

Result<std::string> Indent(std::string_view text) {
  return Restyle(text, {.Indent = true, .EscapeHTML = false});
}

Result<Value> Parse(std::string_view text) { return ParseAs(text, Spelling::kNormalize); }

Result<Value> ParseFirst(std::string_view text) { return Parse(TRY(FirstValue(text))); }

Result<Value> ParseOrdered(std::string_view text) { return ParseAs(text, Spelling::kKeep); }

}  // namespace qv::json
