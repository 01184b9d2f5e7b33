// Everyday operations on UTF-8 text. "White space" and "case" are Unicode's, "characters" are code
// points, and invalid bytes are tolerated and kept.
//
// A function that returns pieces of its argument returns views. Given a temporary `std::string` it
// returns strings instead, so `auto name = Trim(ToLower(raw))` does not dangle.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv {

// Without the white space at both ends, or at one.
std::string_view Trim(std::string_view text);
std::string_view TrimLeft(std::string_view text);
std::string_view TrimRight(std::string_view text);

// Without any of the characters of `cutset` at both ends, or at one.
std::string_view Trim(std::string_view text, std::string_view cutset);
std::string_view TrimLeft(std::string_view text, std::string_view cutset);
std::string_view TrimRight(std::string_view text, std::string_view cutset);

// Without one leading `prefix` or one trailing `suffix`, if it is there.
std::string_view TrimPrefix(std::string_view text, std::string_view prefix);
std::string_view TrimSuffix(std::string_view text, std::string_view suffix);

// The same, but nothing when it is not there.
std::optional<std::string_view> CutPrefix(std::string_view text, std::string_view prefix);
std::optional<std::string_view> CutSuffix(std::string_view text, std::string_view suffix);

// Empty or only white space.
bool IsBlank(std::string_view text);

std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

// Trimmed and in lower case: the form in which names and keywords are compared.
std::string TrimLower(std::string_view text);

// Comparisons without regard to case.
bool EqualFold(std::string_view a, std::string_view b);
bool StartsWithFold(std::string_view text, std::string_view prefix);
bool EndsWithFold(std::string_view text, std::string_view suffix);
bool ContainsFold(std::string_view text, std::string_view needle);

// Whether `text` holds at least one of the characters of `chars`, or one of `needles`.
bool ContainsAnyChar(std::string_view text, std::string_view chars);
bool ContainsAnyOf(std::string_view text, std::initializer_list<std::string_view> needles);

// Occurrences that do not overlap. An empty needle occurs nowhere.
size_t CountOf(std::string_view text, std::string_view needle);

// The pieces between the separators, empty ones included: "" gives one empty piece. `SplitN` gives at
// most `limit` pieces, the last holding the rest. An empty separator splits nothing.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator);
std::vector<std::string_view> SplitN(std::string_view text, std::string_view separator, size_t limit);

// The pieces between the separators, each trimmed, without the blank ones: "a, ,b" gives a and b.
std::vector<std::string> SplitTrimmed(std::string_view text, std::string_view separator);

// The non-empty runs between white space, or between the characters that `is_separator` picks.
std::vector<std::string_view> Fields(std::string_view text);
std::vector<std::string_view> FieldsFunc(std::string_view text,
                                         const std::function<bool(char32_t)>& is_separator);

// The lines without their "\n" or "\r\n". A final line end starts no further line, and "" has none.
std::vector<std::string_view> Lines(std::string_view text);

// The text up to its first "\n".
std::string_view FirstLine(std::string_view text);

// The `Fields` joined by single spaces.
std::string CollapseSpace(std::string_view text);

template <class Text>
struct Halves {
  Text Before;  // The whole text when the separator is missing.
  Text After;
  bool Found = false;
};

// Splits at the first or the last separator: `auto [key, value, found] = Cut(line, "=")`.
Halves<std::string_view> Cut(std::string_view text, std::string_view separator);
Halves<std::string_view> CutLast(std::string_view text, std::string_view separator);

template <class Range = std::initializer_list<std::string_view>>
std::string Join(Range&& parts, std::string_view separator) {
  std::string joined;
  std::string_view before;
  for (const auto& part : parts) {
    joined.append(before).append(part);
    before = separator;
  }
  return joined;
}

// Copies a range of views into strings that own their bytes.
template <class Range>
std::vector<std::string> ToStrings(Range&& views) {
  std::vector<std::string> strings;
  for (const auto& view : views) strings.emplace_back(view);
  return strings;
}

std::string Repeat(std::string_view text, size_t count);

// An empty `from` replaces nothing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
std::string ReplaceFirst(std::string_view text, std::string_view from, std::string_view to);

// Several replacements in one pass from left to right; at one position the earlier pair wins.
std::string ReplaceEach(std::string_view text,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// The first or the last `limit` characters.
std::string Cap(std::string_view text, size_t limit);
std::string Tail(std::string_view text, size_t limit);

// `Cap`, followed by `marker` when something was cut.
std::string CapWithMarker(std::string_view text, size_t limit, std::string_view marker);

// At most the first or the last `limit` bytes, fewer where that would split a character.
std::string CapBytes(std::string_view text, size_t limit);
std::string TailBytes(std::string_view text, size_t limit);

// The first text that is not empty, unchanged; "" when there is none.
template <class... Texts>
std::string FirstNonEmpty(const Texts&... texts) {
  for (std::string_view text : {std::string_view(texts)...}) {
    if (!text.empty()) return std::string(text);
  }
  return {};
}

// The first text that is not blank, trimmed; "" when there is none.
template <class... Texts>
std::string FirstNonBlank(const Texts&... texts) {
  return FirstNonEmpty(Trim(std::string_view(texts))...);
}

// Nothing (NULL as a query argument) for an empty text.
std::optional<std::string> NilIfEmpty(std::string_view text);

// `value` unless it is empty or zero, else `fallback`.
inline std::string Or(std::string_view value, std::string_view fallback) {
  return std::string(value.empty() ? fallback : value);
}
template <class Number>
  requires std::is_arithmetic_v<Number>
constexpr Number Or(Number value, std::type_identity_t<Number> fallback) {
  return value != Number{} ? value : fallback;
}

// The text in double quotes, with backslash escapes for quotes, backslashes, invalid bytes (\xff) and
// whatever is not printable (\n, \x00, \u200b).
std::string Quoted(std::string_view text);

// Reverses `Quoted`. Also reads a raw text between backticks and one character between single quotes.
std::optional<std::string> Unquote(std::string_view quoted);

// These read the whole text or fail: no white space, no trailing unit, no overflow. `ParseInt` and
// `ParseDouble` take one leading "+" or "-"; `ParseDouble` also reads "inf", "infinity" and "nan".
std::optional<int64_t> ParseInt(std::string_view text, int base = 10);
std::optional<uint64_t> ParseUint(std::string_view text, int base = 10);
std::optional<double> ParseDouble(std::string_view text);

// Reads 1, t, T, true, True, TRUE and 0, f, F, false, False, FALSE.
std::optional<bool> ParseBool(std::string_view text);

// The shortest text that reads back as `value`, never with an exponent: "3", "0.25", "1000000".
std::string FormatDouble(double value);

// What a forwarding reference deduces for a `std::string` that is about to be destroyed.
template <class T>
concept TemporaryString = std::same_as<std::remove_const_t<T>, std::string>;

namespace text_internal {

inline std::string Own(std::string_view view) { return std::string(view); }
inline std::optional<std::string> Own(std::optional<std::string_view> view) {
  return std::optional<std::string>(view);
}
inline std::vector<std::string> Own(const std::vector<std::string_view>& views) { return ToStrings(views); }
inline Halves<std::string> Own(const Halves<std::string_view>& halves) {
  return {Own(halves.Before), Own(halves.After), halves.Found};
}

}  // namespace text_internal

#define QV_OWNING_OVERLOAD(function)                                                          \
  template <TemporaryString Text, class... Args>                                              \
  auto function(Text&& text, Args&&... args) {                                                \
    return text_internal::Own(function(std::string_view(text), std::forward<Args>(args)...)); \
  }
QV_OWNING_OVERLOAD(Trim)
QV_OWNING_OVERLOAD(TrimLeft)
QV_OWNING_OVERLOAD(TrimRight)
QV_OWNING_OVERLOAD(TrimPrefix)
QV_OWNING_OVERLOAD(TrimSuffix)
QV_OWNING_OVERLOAD(CutPrefix)
QV_OWNING_OVERLOAD(CutSuffix)
QV_OWNING_OVERLOAD(Split)
QV_OWNING_OVERLOAD(SplitN)
QV_OWNING_OVERLOAD(Fields)
QV_OWNING_OVERLOAD(FieldsFunc)
QV_OWNING_OVERLOAD(Lines)
QV_OWNING_OVERLOAD(FirstLine)
QV_OWNING_OVERLOAD(Cut)
QV_OWNING_OVERLOAD(CutLast)
#undef QV_OWNING_OVERLOAD

}  // namespace qv
