/*
 * Implements the text operations, by shrinking views instead of copying where it can. Trimming and
 * Fields go through DropWhile and DropLastWhile, which decode one character at a time. Cut finds a
 * separator through Search and CutAt, and CountOf, SplitN, Lines and ReplaceAll call it again on
 * what is left. Returned views point into the argument, so its bytes must outlive them.
 */
#include "base/text.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "base/utf8.h"

namespace qv {
namespace {

constexpr size_t kNowhere = std::string_view::npos;

std::string_view DropWhile(std::string_view text, auto&& drop) {
  while (!text.empty()) {
    const utf8::Decoded first = utf8::Decode(text);
    if (!drop(first.Rune)) break;
    text.remove_prefix(first.Size);
  }
  return text;
}

std::string_view DropLastWhile(std::string_view text, auto&& drop) {
  while (!text.empty()) {
    const utf8::Decoded last = utf8::DecodeLast(text);
    if (!drop(last.Rune)) break;
    text.remove_suffix(last.Size);
  }
  return text;
}

// Tests one decoded character against a set held as UTF-8. Searching for the encoded form is exact
// because no character's encoding starts inside another's. The lambda keeps a view, so the bytes
// of chars must outlive it.
auto MemberOf(std::string_view chars) {
  return [chars](char32_t rune) {
    return rune < 0x80 ? chars.contains(static_cast<char>(rune)) : chars.contains(utf8::Encode(rune));
  };
}

std::string MapCase(std::string_view text, char (*map_ascii)(char), char32_t (*map_rune)(char32_t)) {
  std::string mapped;
  mapped.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      mapped += map_ascii(text[at++]);
      continue;
    }
    const utf8::Decoded next = utf8::Decode(text.substr(at));
    if (next.Valid()) {
      utf8::Append(mapped, map_rune(next.Rune));
    } else {
      // Copies just one byte, so this relies on utf8::Decode giving Size 1 for invalid input.
      mapped += text[at];
    }
    at += next.Size;
  }
  return mapped;
}

std::string Folded(std::string_view text) { return MapCase(text, ascii::ToLower, utf8::Fold); }

// What is left of `text` after a beginning that equals `prefix` but for case.
std::optional<std::string_view> CutPrefixFold(std::string_view text, std::string_view prefix) {
  while (!prefix.empty()) {
    if (text.empty()) return std::nullopt;
    const utf8::Decoded a = utf8::Decode(text);
    const utf8::Decoded b = utf8::Decode(prefix);
    // Invalid bytes have no case and must be identical. The size check keeps a lone \xC3 from
    // matching é, which starts with the same byte but is two long.
    const bool same = a.Valid() && b.Valid() ? a.Rune == b.Rune || utf8::Fold(a.Rune) == utf8::Fold(b.Rune)
                                             : a.Size == b.Size && text[0] == prefix[0];
    if (!same) return std::nullopt;
    text.remove_prefix(a.Size);
    prefix.remove_prefix(b.Size);
  }
  return text;
}

// Like `find`, but an empty needle is nowhere, so that loops over occurrences end.
size_t Search(std::string_view text, std::string_view needle) {
  return needle.empty() ? kNowhere : text.find(needle);
}

Halves<std::string_view> CutAt(std::string_view text, size_t at, size_t separator_size) {
  if (at == kNowhere) return {.Before = text, .After = {}, .Found = false};
  return {.Before = text.substr(0, at), .After = text.substr(at + separator_size), .Found = true};
}

}  // namespace

std::string_view Trim(std::string_view text) { return TrimRight(TrimLeft(text)); }
std::string_view TrimLeft(std::string_view text) { return DropWhile(text, utf8::IsSpace); }
std::string_view TrimRight(std::string_view text) { return DropLastWhile(text, utf8::IsSpace); }

std::string_view Trim(std::string_view text, std::string_view cutset) {
  return TrimRight(TrimLeft(text, cutset), cutset);
}

std::string_view TrimLeft(std::string_view text, std::string_view cutset) {
  return DropWhile(text, MemberOf(cutset));
}

std::string_view TrimRight(std::string_view text, std::string_view cutset) {
  return DropLastWhile(text, MemberOf(cutset));
}

std::string_view TrimPrefix(std::string_view text, std::string_view prefix) {
  return CutPrefix(text, prefix).value_or(text);
}

std::string_view TrimSuffix(std::string_view text, std::string_view suffix) {
  return CutSuffix(text, suffix).value_or(text);
}

std::optional<std::string_view> CutPrefix(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

std::optional<std::string_view> CutSuffix(std::string_view text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return std::nullopt;
  return text.substr(0, text.size() - suffix.size());
}

bool IsBlank(std::string_view text) { return TrimLeft(text).empty(); }

std::string ToLower(std::string_view text) { return MapCase(text, ascii::ToLower, utf8::ToLower); }
std::string ToUpper(std::string_view text) { return MapCase(text, ascii::ToUpper, utf8::ToUpper); }
std::string TrimLower(std::string_view text) { return ToLower(Trim(text)); }

// Equal means that all of b was cut and nothing is left: abc against AB leaves c, and a mismatch
// gives nullopt, which never equals an empty text.
bool EqualFold(std::string_view a, std::string_view b) { return CutPrefixFold(a, b) == ""; }

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  return CutPrefixFold(text, prefix).has_value();
}

// Takes as many characters as the suffix has, not bytes, because forms that fold alike may differ
// in byte length. A shorter text comes back whole and fails the comparison.
bool EndsWithFold(std::string_view text, std::string_view suffix) {
  return EqualFold(Tail(text, utf8::Count(suffix)), suffix);
}

bool ContainsFold(std::string_view text, std::string_view needle) {
  return Folded(text).contains(Folded(needle));
}

bool ContainsAnyChar(std::string_view text, std::string_view chars) {
  return std::ranges::any_of(utf8::Runes(text), MemberOf(chars));
}

bool ContainsAnyOf(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [text](std::string_view needle) { return text.contains(needle); });
}

size_t CountOf(std::string_view text, std::string_view needle) {
  size_t count = 0;
  for (auto cut = Cut(text, needle); cut.Found; cut = Cut(cut.After, needle)) ++count;
  return count;
}

std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  return SplitN(text, separator, std::numeric_limits<size_t>::max());
}

std::vector<std::string_view> SplitN(std::string_view text, std::string_view separator, size_t limit) {
  std::vector<std::string_view> pieces;
  // Leaves room for the rest: a,b,c with limit 2 gives a, then 1 + 1 < 2 fails and b,c becomes the
  // last piece. Adding to the size instead of subtracting from limit keeps limit 0 from wrapping;
  // it gives no pieces.
  while (pieces.size() + 1 < limit) {
    const auto [piece, rest, found] = Cut(text, separator);
    if (!found) break;
    pieces.push_back(piece);
    text = rest;
  }
  if (limit > 0) pieces.push_back(text);
  return pieces;
}

std::vector<std::string> SplitTrimmed(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  for (std::string_view piece : Split(text, separator)) {
    if (!IsBlank(piece)) pieces.emplace_back(Trim(piece));
  }
  return pieces;
}

std::vector<std::string_view> Fields(std::string_view text) { return FieldsFunc(text, utf8::IsSpace); }

std::vector<std::string_view> FieldsFunc(std::string_view text,
                                         const std::function<bool(char32_t)>& is_separator) {
  std::vector<std::string_view> fields;
  while (!(text = DropWhile(text, is_separator)).empty()) {
    const std::string_view rest = DropWhile(text, [&](char32_t rune) { return !is_separator(rune); });
    // rest is a suffix of text, so the difference in size is the length of the field: for "ab c"
    // rest is " c", and 4 - 2 gives ab.
    fields.push_back(text.substr(0, text.size() - rest.size()));
    text = rest;
  }
  return fields;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto cut = Cut(text, "\n");
    // Drops one \r, also from a last line that has no \n. For that line After is empty, which ends
    // the loop.
    lines.push_back(TrimSuffix(cut.Before, "\r"));
    text = cut.After;
  }
  return lines;
}

std::string_view FirstLine(std::string_view text) { return Cut(text, "\n").Before; }

std::string CollapseSpace(std::string_view text) { return Join(Fields(text), " "); }

Halves<std::string_view> Cut(std::string_view text, std::string_view separator) {
  return CutAt(text, Search(text, separator), separator.size());
}

Halves<std::string_view> CutLast(std::string_view text, std::string_view separator) {
  // rfind would find an empty separator at the end, so it is ruled out first, as Search does for
  // find.
  return CutAt(text, separator.empty() ? kNowhere : text.rfind(separator), separator.size());
}

std::string Repeat(std::string_view text, size_t count) {
  std::string repeated;
  repeated.reserve(text.size() * count);
  for (size_t i = 0; i < count; ++i) repeated += text;
  return repeated;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string replaced;
  replaced.reserve(text.size());
  auto cut = Cut(text, from);
  for (; cut.Found; cut = Cut(cut.After, from)) replaced.append(cut.Before).append(to);
  replaced.append(cut.Before);
  return replaced;
}

std::string ReplaceFirst(std::string_view text, std::string_view from, std::string_view to) {
  return Join(SplitN(text, from, 2), to);
}

std::string ReplaceEach(std::string_view text,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string replaced;
  replaced.reserve(text.size());
  while (!text.empty()) {
    const auto* pair = std::ranges::find_if(pairs, [text](const auto& candidate) {
      // The test of the first character rules out an empty candidate.first, which would match
      // everywhere, remove nothing and loop forever.
      return candidate.first.starts_with(text.front()) && text.starts_with(candidate.first);
    });
    if (pair == pairs.end()) {
      replaced += text.front();
      text.remove_prefix(1);
    } else {
      // Goes straight to the output and is not searched again, so the pairs a to b and b to a turn
      // ab into ba.
      replaced += pair->second;
      text.remove_prefix(pair->first.size());
    }
  }
  return replaced;
}

std::string Cap(std::string_view text, size_t limit) {
  return std::string(text.substr(0, utf8::Offset(text, limit)));
}

std::string Tail(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string_view head = text;
  // Shrinks head by the characters to keep: for aéb and limit 2 it goes from 4 bytes to 3 to 1,
  // and éb is what lies behind it.
  for (; limit > 0 && !head.empty(); --limit) head.remove_suffix(utf8::DecodeLast(head).Size);
  return std::string(text.substr(head.size()));
}

std::string CapWithMarker(std::string_view text, size_t limit, std::string_view marker) {
  std::string capped = Cap(text, limit);
  // capped is a prefix of text, so it is shorter just when something was cut. The marker comes on
  // top of limit.
  if (capped.size() < text.size()) capped += marker;
  return capped;
}

// text[limit] is the first byte to go; while it continues a character, the cut moves back. In a€
// with limit 3 it moves from 3 to 1 and leaves a.
std::string CapBytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  while (limit > 0 && utf8::IsContinuation(text[limit])) --limit;
  return std::string(text.substr(0, limit));
}

std::string TailBytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // This may land inside a character, whose remaining bytes then go too: €a with limit 3 loses one
  // byte here and two more below, which leaves a.
  text.remove_prefix(text.size() - limit);
  while (!text.empty() && utf8::IsContinuation(text.front())) text.remove_prefix(1);
  return std::string(text);
}

std::optional<std::string> NilIfEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace qv
