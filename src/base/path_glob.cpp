// The glob matching of base/path.h.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/utf8.h"

namespace qv::path {
namespace {

// One unit of a pattern: a star, or a set of characters of which one must come next.
struct Term {
  bool Star = false;
  bool Negated = false;
  // Both ends are inclusive. A range whose first is above its last holds nothing, so "[z-a]"
  // accepts no character.
  std::vector<std::pair<char32_t, char32_t>> Ranges;

  bool Accepts(char32_t rune) const {
    return Negated != std::ranges::any_of(Ranges, [rune](const auto& range) {
             return range.first <= rune && rune <= range.second;
           });
  }
};

// Consumes `rest_` from the front, each step removing what it has read, so a reader serves for one
// `ReadAll`.
class PatternReader {
 public:
  PatternReader(std::string_view pattern, char32_t separator) : rest_(pattern), separator_(separator) {}

  Result<std::vector<Term>> ReadAll() {
    std::vector<Term> terms;
    while (!rest_.empty()) terms.push_back(TRY(ReadTerm()));
    return terms;
  }

 private:
  bool Skip(char c) {
    if (!rest_.starts_with(c)) return false;
    rest_.remove_prefix(1);
    return true;
  }

  Result<Term> ReadTerm() {
    if (Skip('*')) return Term{.Star = true};
    // A "?" becomes a negated class of the separator alone, so `MatchTerms` needs no case for it.
    if (Skip('?')) return Term{.Negated = true, .Ranges = {{separator_, separator_}}};
    if (Skip('[')) return ReadClass();
    const char32_t rune = TRY(ReadCharacter());
    return Term{.Ranges = {{rune, rune}}};
  }

  Result<Term> ReadClass() {
    Term term{.Negated = Skip('^')};
    // One member is read before "]" is looked for, so "[]" fails rather than making an empty
    // class. "[a" fails when the next member finds the pattern used up.
    do {
      const char32_t low = TRY(ReadClassMember());
      const char32_t high = Skip('-') ? TRY(ReadClassMember()) : low;
      term.Ranges.emplace_back(low, high);
    } while (!Skip(']'));
    return term;
  }

  Result<char32_t> ReadClassMember() {
    if (rest_.starts_with('-') || rest_.starts_with(']')) return kErrBadPattern;
    return ReadCharacter();
  }

  Result<char32_t> ReadCharacter() {
    // Where "\" is the separator it stands for itself. Elsewhere it is dropped and the next
    // character taken literally, so "[\]]" holds a "]".
    if (separator_ != '\\') Skip('\\');
    if (rest_.empty()) return kErrBadPattern;
    const utf8::Decoded next = utf8::Decode(rest_);
    rest_.remove_prefix(next.Size);
    return next.Rune;
  }

  std::string_view rest_;
  char32_t separator_;
};

// On a mismatch only the latest star takes one more character, which bounds the work by the product of
// the two lengths.
bool MatchTerms(const std::vector<Term>& terms, std::u32string_view name, char32_t separator) {
  struct Position {
    size_t Term = 0;
    size_t Rune = 0;
  };
  Position at;
  std::optional<Position> after_star;
  while (at.Term < terms.size() || at.Rune < name.size()) {
    const Term* term = at.Term < terms.size() ? &terms[at.Term] : nullptr;
    if (term != nullptr && term->Star) {
      ++at.Term;
      // The star starts out covering nothing, and this keeps the place to resume from. With "*.c"
      // and "a.b.c", mismatches move its end on until it covers "a.b" and ".c" fits the rest.
      after_star = at;
    } else if (term != nullptr && at.Rune < name.size() && term->Accepts(name[at.Rune])) {
      ++at.Term;
      ++at.Rune;
    } else if (after_star && after_star->Rune < name.size() && name[after_star->Rune] != separator) {
      ++after_star->Rune;
      at = *after_star;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<bool> Style::Match(std::string_view pattern, std::string_view name) const {
  const auto separator = static_cast<char32_t>(separator_);
  // The whole pattern is read first, so a malformed one fails even where the name already differs:
  // "x[" against "a" gives `kErrBadPattern`.
  const std::vector<Term> terms = TRY(PatternReader(pattern, separator).ReadAll());
  return MatchTerms(terms, utf8::ToUtf32(name), separator);
}

}  // namespace qv::path
