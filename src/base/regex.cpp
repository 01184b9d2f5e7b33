/*
 * Searches, splits and rewrites text with RE2, giving match positions as offsets in the caller's
 * text even when that text holds invalid UTF-8. Apart from the plain yes-or-no test, searches run
 * through `ForEach`, which hands RE2 a `Subject` and maps each group back before calling the
 * visitor. Matches hold views, so the caller's text must outlive them, except where
 * `FindAllOwning` ties them to a shared string. Copies of a `Regex` share one constant `Program`.
 */
#include "base/regex.h"

#include <algorithm>
#include <stdexcept>

#include <re2/re2.h>

#include "base/ascii.h"
#include "base/utf8.h"

namespace qv {
namespace {

RE2::Options QuietOptions() {
  RE2::Options options;
  // `Compile` passes RE2's error text on to the caller, so RE2 need not log it as well.
  options.set_log_errors(false);
  return options;
}

// The text as RE2 gets to see it. RE2 matches nothing across an invalid byte, not even ".*", so one stray
// byte could hide a secret or an attack from a scan; such a text is searched in a repaired copy.
class Subject {
 public:
  // An empty text gets a pointer that is not null, even from a default view, because `ForEach`
  // takes a null group pointer to mean that the group took no part.
  explicit Subject(std::string_view text) : text_(text.empty() ? "" : text) {
    size_t at = utf8::FindInvalid(text);
    if (at == std::string_view::npos) return;
    // Each pass drops exactly one byte, so two bad bytes in a row become two replacements.
    // `repairs_` records where each begins in the repaired text, in rising order.
    for (; at != std::string_view::npos; at = utf8::FindInvalid(text)) {
      repaired_.append(text.substr(0, at));
      repairs_.push_back(repaired_.size());
      repaired_.append(utf8::kReplacementText);
      text.remove_prefix(at + 1);
    }
    // The view is taken after the last append, since growing `repaired_` can move its bytes.
    text_ = repaired_.append(text);
  }
  // `text_` may point into this object's own `repaired_`, so a copied view would refer to the
  // wrong object.
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  std::string_view Text() const { return text_; }
  re2::StringPiece Piece() const { return {text_.data(), text_.size()}; }

  // Where an offset in `Text` lies in the caller's text.
  size_t Original(size_t offset) const {
    // Each repair before the offset made the text longer by the replacement's size less one. With
    // "a", a bad byte and "b", U+FFFD takes three bytes, so "b" at 4 maps to 4 - 1 * 2 = 2. The
    // offset must not fall inside a replacement.
    const auto repairs_before = std::ranges::lower_bound(repairs_, offset) - repairs_.begin();
    return offset - static_cast<size_t>(repairs_before) * (utf8::kReplacementText.size() - 1);
  }

 private:
  std::string_view text_;
  std::string repaired_;
  std::vector<size_t> repairs_;
};

struct GroupReference {
  std::string_view Name;
  // Counts what to skip after the dollar sign, braces included: "{name}" has size 6 and "12x" has
  // size 2.
  size_t Size = 0;
};

// Reads the "1" or "{name}" that follows a dollar sign. The size is 0 when neither does.
GroupReference ReadGroupReference(std::string_view text) {
  if (text.starts_with('{')) {
    const size_t close = text.find('}');
    if (close == std::string_view::npos) return {};
    return {.Name = text.substr(1, close - 1), .Size = close + 1};
  }
  const auto digits = static_cast<size_t>(std::ranges::find_if_not(text, ascii::IsDigit) - text.begin());
  return {.Name = text.substr(0, digits), .Size = digits};
}

}  // namespace

struct Regex::Program : RE2 {
  explicit Program(std::string_view pattern) : RE2(std::string(pattern), QuietOptions()) {}
};

std::string_view RegexMatch::operator[](size_t group) const {
  // `Has` turns away both absent groups and numbers out of range, where `Begin` and `End` would
  // throw for the latter.
  return Has(group) ? text_.substr(Begin(group), End(group) - Begin(group)) : std::string_view();
}

Regex::Regex(std::string_view pattern) {
  Result<Regex> compiled = Compile(pattern);
  if (!compiled) throw std::invalid_argument(compiled.error().Message());
  program_ = std::move(compiled->program_);
}

Result<Regex> Regex::Compile(std::string_view pattern) {
  // RE2 reports a bad pattern through `ok()` instead of throwing, so the program is built first
  // and then checked.
  auto program = std::make_shared<const Program>(pattern);
  if (!program->ok()) return Errorf("error parsing regexp: {}", program->error());
  return Regex(std::move(program));
}

std::string Regex::QuoteMeta(std::string_view text) {
  constexpr std::string_view kSpecial = R"(\.+*?()|[]{}^$)";
  std::string pattern;
  for (char32_t rune : utf8::Runes(text)) {
    // The range check must come before the cast: U+012A cut down to one byte would pass for "*".
    if (rune < 0x80 && kSpecial.contains(static_cast<char>(rune))) pattern += '\\';
    utf8::Append(pattern, rune);
  }
  return pattern;
}

const std::string& Regex::Pattern() const { return program_->pattern(); }

bool Regex::Matches(std::string_view text) const {
  // The temporary `Subject` lives until the call returns, which keeps a repaired copy valid for
  // the search.
  return RE2::PartialMatch(Subject(text).Piece(), *program_);
}

void Regex::ForEach(std::string_view text, const std::function<bool(const RegexMatch&)>& visit) const {
  const Subject subject(text);
  const std::string_view searched = subject.Text();
  const auto offset = [&](const char* at) { return static_cast<size_t>(at - searched.data()); };

  // RE2's count leaves out the whole match, which takes slot 0 here.
  const int group_count = program_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(group_count));
  RegexMatch match;
  match.text_ = text;

  std::optional<size_t> previous_end;
  // The end itself is a valid start, as an empty match can lie there. RE2 gets the full text and a
  // start position, not a suffix, so "^" and "\b" still see what comes before.
  for (size_t from = 0; from <= searched.size();) {
    if (!program_->Match(subject.Piece(), from, searched.size(), RE2::UNANCHORED, groups.data(),
                         group_count)) {
      return;
    }
    const size_t end = offset(groups[0].data()) + groups[0].size();
    const bool empty = groups[0].empty();
    // An empty match must move the search on by at least one byte or the loop would never end. At
    // the end of the text this steps past it and stops the loop.
    from = empty ? end + std::max<size_t>(utf8::Decode(searched.substr(end)).Size, 1) : end;
    // RE2 also finds "\B" between the bytes of one character.
    const bool inside_character = end < searched.size() && utf8::IsContinuation(searched[end]);
    // With "a*" on "baac", the matches are the empty one at 0, "aa" from 1 to 3 and the empty one
    // at 4. The empty one at 3 is dropped because "aa" ended there.
    if (empty && (previous_end == end || inside_character)) continue;
    previous_end = end;

    // One `match` serves all visits, so a visitor must copy what it keeps. Resetting the spans
    // stops a group that takes no part from showing its place in the previous match.
    match.spans_.assign(groups.size(), {});
    for (size_t i = 0; i < groups.size(); ++i) {
      if (groups[i].data() == nullptr) continue;
      const size_t begin = offset(groups[i].data());
      match.spans_[i] = {.Begin = subject.Original(begin), .End = subject.Original(begin + groups[i].size())};
    }
    if (!visit(match)) return;
  }
}

std::optional<RegexMatch> Regex::Find(std::string_view text) const {
  return FindIf(text, [](const RegexMatch&) { return true; });
}

std::optional<RegexMatch> Regex::FindIf(std::string_view text,
                                        const std::function<bool(const RegexMatch&)>& accept) const {
  std::optional<RegexMatch> found;
  ForEach(text, [&](const RegexMatch& match) {
    if (accept(match)) found = match;
    return !found;
  });
  return found;
}

std::vector<RegexMatch> Regex::FindAll(std::string_view text, size_t limit) const {
  std::vector<RegexMatch> matches;
  // The visitor checks the limit only after adding a match, so a limit of 0 would otherwise give
  // one.
  if (limit == 0) return matches;
  ForEach(text, [&](const RegexMatch& match) {
    matches.push_back(match);
    return matches.size() < limit;
  });
  return matches;
}

std::vector<RegexMatch> Regex::FindAllOwning(std::string text, size_t limit) const {
  // The string is moved to its final place before the search, so the views in the matches point at
  // the bytes that `owner_` keeps alive.
  const auto owner = std::make_shared<const std::string>(std::move(text));
  std::vector<RegexMatch> matches = FindAll(*owner, limit);
  for (RegexMatch& match : matches) match.owner_ = owner;
  return matches;
}

std::string Regex::Expand(std::string_view replacement, const RegexMatch& match) const {
  std::string expanded;
  while (true) {
    const auto [literal, rest, found] = Cut(replacement, "$");
    expanded += literal;
    if (!found) return expanded;

    // Digits are taken greedily: "$10" means group 10, while "${1}0" is group 1 and then a "0".
    const GroupReference reference = ReadGroupReference(rest);
    replacement = rest.substr(reference.Size);
    if (reference.Size == 0) {
      expanded += '$';
      // For "$$" the second sign is dropped, leaving one. Before anything else that is no
      // reference, as in "$x", the sign stays and the text after it follows unchanged.
      replacement = TrimPrefix(rest, "$");
    } else if (const auto number = ParseUint(reference.Name)) {
      expanded += match[*number];
    } else {
      const auto& names = program_->NamedCapturingGroups();
      const auto named = names.find(std::string(reference.Name));
      // An unknown name expands to nothing, as does a number beyond the last group.
      if (named != names.end()) expanded += match[static_cast<size_t>(named->second)];
    }
  }
}

std::string Regex::ReplaceAll(std::string_view text, std::string_view replacement) const {
  return ReplaceAllFunc(text, [&](const RegexMatch& match) { return Expand(replacement, match); });
}

std::string Regex::ReplaceAllLiteral(std::string_view text, std::string_view replacement) const {
  return ReplaceAllFunc(text, [&](const RegexMatch&) { return std::string(replacement); });
}

std::string Regex::ReplaceAllFunc(std::string_view text,
                                  const std::function<std::string(const RegexMatch&)>& replace) const {
  std::string replaced;
  size_t copied = 0;
  ForEach(text, [&](const RegexMatch& match) {
    // Copies from the caller's text, not the repaired one, so invalid bytes between matches come
    // through unchanged.
    replaced.append(text.substr(copied, match.Begin() - copied)).append(replace(match));
    copied = match.End();
    return true;
  });
  replaced.append(text.substr(copied));
  return replaced;
}

std::vector<std::string> Regex::Split(std::string_view text) const {
  std::vector<std::string> pieces;
  size_t begin = 0;
  ForEach(text, [&](const RegexMatch& match) {
    // An empty match at either end separates nothing.
    if (match.End() == 0 || match.Begin() == text.size()) return true;
    pieces.emplace_back(text.substr(begin, match.Begin() - begin));
    begin = match.End();
    return true;
  });
  // The tail is added even when empty, so a text without a match gives one piece, itself. An empty
  // pattern splits "abc" into "a", "b" and "c".
  pieces.emplace_back(text.substr(begin));
  return pieces;
}

}  // namespace qv
