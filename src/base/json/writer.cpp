/*
 * Turns single values, dynamic values and raw JSON into text appended to one string. Values and
 * keys start in Begin, which decides on a comma from the last character written, so no stack of
 * open containers is kept: the caller must pair the Begin and End calls and write a key before a
 * member's value. Strings and keys pass through AppendContent, floating-point numbers through
 * Shortest. The text stays compact until Finish, which adds any indentation in a second pass.
 */
#include "base/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/json.h"
#include "base/json/lexical.h"
#include "base/time.h"
#include "base/utf8.h"

namespace qv::json {
namespace {

constexpr auto kNeedsALook = [] {
  std::array<bool, 256> table{};
  for (size_t c = 0; c < table.size(); ++c) {
    table[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return table;
}();

void AppendEscape(std::string& out, char32_t c) {
  constexpr std::string_view kMeant = "\"\\\b\f\n\r\t";
  constexpr std::string_view kWritten = "\"\\bfnrt";
  out += '\\';
  // The cast keeps only the low byte, so U+2022 would be taken for the quote, 0x22; the test for c
  // < 0x80 rules that out.
  if (const size_t i = kMeant.find(static_cast<char>(c)); c < 0x80 && i != std::string_view::npos) {
    out += kWritten[i];
    return;
  }
  out += 'u';
  // Four hex digits hold 16 bits, so `c` must be below 0x10000, as all that AppendContent escapes
  // is.
  for (int shift = 12; shift >= 0; shift -= 4) out += "0123456789abcdef"[(c >> shift) & 0xF];
}

bool MattersInHTML(char32_t c) { return c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029; }

// `is_source` says that `text` is the inside of a string literal, whose escapes are to be kept.
void AppendContent(std::string& out, std::string_view text, bool escape_html, bool is_source) {
  // Everything before `copied` is already in `out`. Unchanged runs are appended in one piece, when
  // an escape interrupts them or the text ends.
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    if (!kNeedsALook[static_cast<unsigned char>(text[i])]) {
      ++i;
      continue;
    }
    const auto [c, size] = utf8::Decode(text.substr(i));
    const bool invalid = c == utf8::kReplacement && size == 1;
    const bool syntax = !is_source && (c < 0x20 || c == '"' || c == '\\');
    if (invalid || syntax || (escape_html && MattersInHTML(c))) {
      out += text.substr(copied, i - copied);
      AppendEscape(out, c);
      copied = i + size;
    }
    i += size;
  }
  out += text.substr(copied);
}

// The position of the quote that closes the string opened at `open`.
size_t ClosingQuote(std::string_view json, size_t open) {
  // A backslash is skipped together with the character after it, so an escaped quote does not end
  // the string. The string must be closed, as only a quote stops the scan.
  size_t i = open + 1;
  while (json[i] != '"') i += json[i] == '\\' ? 2U : 1U;
  return i;
}

// The shortest digits that read back as `value`, with an exponent only at the extremes.
template <class T>
std::string Shortest(T value) {
  if (!std::isfinite(value)) return "null";
  const T size = std::abs(value);
  const bool plain = size == 0 || (size >= static_cast<T>(1e-6) && size < static_cast<T>(1e21));
  std::array<char, 32> buffer{};
  char* end =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific).ptr;
  std::string text(buffer.data(), end);
  const size_t e = text.find('e');
  if (!plain) {
    // to_chars writes at least two exponent digits: 1e-07 becomes 1e-7, while 1e+21 stays.
    if (text[e + 2] == '0') text.erase(e + 2, 1);
    return text;
  }
  // The fixed format of to_chars would spell out a large number's exact digits, not the shortest.
  const int whole_digits = std::stoi(text.substr(e + 1)) + 1;
  // Leaves only the digits, with the point to be placed after `whole_digits` of them: 1.25e+01
  // gives 125 and 2, hence 12.5.
  text.resize(e);
  std::erase_if(text, [](char c) { return c == '.' || c == '-'; });
  if (whole_digits <= 0) {
    // 1e-06 gives the digit 1 and -5, so five zeros follow the point: 0.000001.
    text = "0." + std::string(static_cast<size_t>(-whole_digits), '0') + text;
  } else if (const auto point = static_cast<size_t>(whole_digits); point < text.size()) {
    text.insert(point, 1, '.');
  } else {
    // 1.5e+03 gives 15 and 4, which is filled up to 1500.
    text.resize(point, '0');
  }
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss.
  if (std::signbit(value)) text.insert(0, 1, '-');
  return text;
}

// Expects valid JSON without white space. Strings are copied whole, so brackets and commas inside
// them do not affect the layout.
std::string Indented(std::string_view compact) {
  std::string out;
  size_t depth = 0;
  const auto new_line = [&] { out.append(1, '\n').append(2 * depth, ' '); };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (c == '"') {
      const size_t close = ClosingQuote(compact, i);
      out += compact.substr(i, close - i + 1);
      i = close;
    } else if (c == '[' || c == '{') {
      out += c;
      if (compact[i + 1] == ']' || compact[i + 1] == '}') {
        out += compact[++i];
      } else {
        ++depth;
        new_line();
      }
    } else if (c == ']' || c == '}') {
      --depth;
      new_line();
      out += c;
    } else {
      out += c;
      if (c == ',') new_line();
      if (c == ':') out += ' ';
    }
  }
  return out;
}

}  // namespace

void Writer::Begin(std::string_view token) {
  // A string ends in its quote, so a final bracket or colon here is always structure, never
  // content.
  if (!out_.empty() && out_.back() != '[' && out_.back() != '{' && out_.back() != ':') out_ += ',';
  out_ += token;
}

void Writer::Null() { Begin("null"); }
void Writer::Bool(bool value) { Begin(value ? "true" : "false"); }
void Writer::Int(int64_t value) { Begin(std::to_string(value)); }
void Writer::Uint(uint64_t value) { Begin(std::to_string(value)); }
void Writer::Float(float value) { Begin(Shortest(value)); }
void Writer::Double(double value) { Begin(Shortest(value)); }
void Writer::Timestamp(Time time) { String(FormatRFC3339Nano(time)); }
void Writer::BeginArray() { Begin("["); }
void Writer::BeginObject() { Begin("{"); }

void Writer::String(std::string_view text) {
  Begin("\"");
  AppendContent(out_, text, style_.EscapeHTML, /*is_source=*/false);
  out_ += '"';
}

void Writer::Key(std::string_view key) {
  String(key);
  out_ += ':';
}

void Writer::Dynamic(const Value& value) {
  switch (value.GetType()) {
    case Type::kNull:
      return Null();
    case Type::kBool:
      return Bool(value.Bool());
    case Type::kNumber:
      if (const auto* whole = std::get_if<int64_t>(&value.data_)) return Int(*whole);
      if (const auto* number = std::get_if<double>(&value.data_)) return Double(*number);
      // The remaining form of a number is its literal, written unchanged so that 1.50 keeps its
      // last zero.
      return Begin(std::get<Value::Literal>(value.data_).Text);
    case Type::kString:
      return String(value.String());
    case Type::kArray:
      BeginArray();
      for (const Value& item : value.Items()) Dynamic(item);
      return EndArray();
    case Type::kObject:
      return Dynamic(value.Members());
  }
}

void Writer::Dynamic(const Object& object) {
  BeginObject();
  for (const auto& [key, value] : object) {
    Key(key);
    Dynamic(value);
  }
  EndObject();
}

void Writer::Verbatim(std::string_view json) {
  // Writes just the comma that may be due; the loop adds the text itself.
  Begin("");
  for (size_t i = 0; i < json.size(); ++i) {
    if (internal::IsSpace(json[i])) continue;
    out_ += json[i];
    if (json[i] != '"') continue;
    const size_t close = ClosingQuote(json, i);
    // The length close - i takes in the closing quote, which passes unescaped because this is
    // source text. The loop then goes on behind it.
    AppendContent(out_, json.substr(i + 1, close - i), style_.EscapeHTML, /*is_source=*/true);
    i = close;
  }
}

// Valid JSON contains no raw zero byte, so c_str() does not cut the text short.
void Writer::Checked(const Raw& raw) { Verbatim(Valid(raw.Text) ? raw.Text.c_str() : "null"); }

std::string Writer::Finish() && { return style_.Indent ? Indented(out_) : std::move(out_); }

}  // namespace qv::json
