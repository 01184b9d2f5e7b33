/*
 * Fills placeholders such as "{{ a.b }}" in a text with values from a JSON object.
 * ReplacePlaceholders scans the text and asks a callback for each replacement;
 * RenderMustacheTemplate supplies one that follows the dotted path with Walk and writes the value
 * found with Render. Braces that form no placeholder are copied unchanged.
 */
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/text.h"
#include "intake/templates/templates.h"

namespace qv::templates {
namespace {

// Applies to encoded arrays and objects only; a string value is written in full.
constexpr size_t kNestedLimit = 500;

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsPathByte(char c) { return ascii::IsAlnum(c) || c == '_' || c == '.'; }

// The placeholder at `at`, if one begins there: its path and its length.
struct Placeholder {
  std::string_view Path;
  // Counts the braces and inner spaces too, so "{{ a.b }}" has 9.
  size_t Length = 0;
};

std::optional<Placeholder> PlaceholderAt(std::string_view text, size_t at) {
  if (text.substr(at, 2) != "{{") return std::nullopt;
  size_t i = at + 2;
  while (i < text.size() && IsSpaceByte(text[i])) ++i;
  const size_t begin = i;
  while (i < text.size() && IsPathByte(text[i])) ++i;
  // Rejects "{{ }}", which has no path. "{{a b}}" fails at the closing check below, since a path
  // cannot contain a space.
  if (i == begin) return std::nullopt;
  const std::string_view path = text.substr(begin, i - begin);
  while (i < text.size() && IsSpaceByte(text[i])) ++i;
  if (text.substr(i, 2) != "}}") return std::nullopt;
  return Placeholder{path, i + 2 - at};
}

// The shortest text that reads back as `value`, in exponent form outside 1e-4 to 1e6.
std::string FormatNumber(double value) {
  char buffer[64];
  const auto scientific = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, scientific.ptr - buffer);
  const size_t e = text.find('e');
  const int exponent = e == std::string_view::npos ? 0 : std::stoi(std::string(text.substr(e + 1)));
  // 999999 has exponent 5 and is written in full, while 1000000 has 6 and stays "1e+06". The range
  // also keeps the fixed form within the buffer, as 1e300 would need 301 digits.
  if (exponent < -4 || exponent >= 6) return std::string(text);
  // Overwrites the bytes that "text" views, so "text" must not be read after this.
  const auto fixed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, fixed.ptr - buffer);
}

std::string Render(const json::Value& value) {
  switch (value.GetType()) {
    case json::Type::kNull:
      return "";
    case json::Type::kBool:
      return value.Bool() ? "true" : "false";
    case json::Type::kNumber:
      return FormatNumber(value.Double());
    case json::Type::kString:
      return value.String();
    case json::Type::kArray:
    case json::Type::kObject:
      return Cap(json::Encode(value), kNestedLimit);
  }
  return "";
}

const json::Value* Walk(const json::Object& values, std::string_view path) {
  const json::Object* object = &values;
  const json::Value* found = nullptr;
  for (const std::string_view step : Split(path, ".")) {
    // The previous step led to a value that cannot be stepped into, yet the path goes on. The last
    // step may end on a value of any type.
    if (object == nullptr) return nullptr;
    found = object->Find(step);
    if (found == nullptr) return nullptr;
    object = found->AsObject();
  }
  return found;
}

}  // namespace

std::string ReplacePlaceholders(std::string_view text,
                                const std::function<std::string(std::string_view path)>& fill) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at)) {
    const std::optional<Placeholder> placeholder = PlaceholderAt(text, at);
    if (!placeholder) {
      // Moves one byte, not two, so that in "{{{x}}}" the placeholder starting at the second brace
      // is still found and the outer braces stay as text.
      ++at;
      continue;
    }
    out.append(text.substr(copied, at - copied));
    out.append(fill(placeholder->Path));
    // The search goes on behind the placeholder in the source text, so braces inside a filled
    // value are not expanded again.
    at += placeholder->Length;
    copied = at;
  }
  out.append(text.substr(copied));
  return out;
}

std::string RenderMustacheTemplate(std::string_view text, std::string_view name, const json::Object& values) {
  return ReplacePlaceholders(text, [&](std::string_view path) {
    // Takes precedence over an entry called "name" in the values; a longer path such as "name.x"
    // is still looked up there.
    if (path == "name") return std::string(name);
    const json::Value* value = Walk(values, path);
    // A path that leads nowhere leaves an empty string, just as a null value does.
    return value != nullptr ? Render(*value) : std::string();
  });
}

}  // namespace qv::templates
