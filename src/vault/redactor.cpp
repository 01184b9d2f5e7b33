/*
 * Keeps the registered values under a lock and publishes a sorted, immutable Dictionary of them
 * for searching. Registration splits a value into pieces, ranks their labels and, if anything
 * changed, stores a whole new Dictionary. A search uses the one that is current when it starts and
 * merges what it finds into separate ranges, which ReplaceMatches turns into text in one forward
 * pass. RedactEncodings stands apart: it searches for a single given value and consults no
 * Dictionary.
 */
#include "vault/redactor.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/stable_sort.h"
#include "vault/matcher.h"

namespace qv::vault {
namespace {

constexpr std::string_view kNameless = "vault";

std::string PlaceholderForName(std::string_view name) { return fmt::format("[{}:secret]", name); }

// The value, and each line of it that output read line by line could still give away.
std::vector<std::string_view> PiecesToHide(std::string_view value) {
  if (!IsLongEnoughToHide(value)) return {};
  // The pieces are views into the argument, so its text must outlive them.
  std::vector<std::string_view> pieces = {value};
  if (!value.contains('\n')) return pieces;
  for (const std::string_view line : Lines(value)) {
    // Trimmed, so that a line is still found when output changes its indentation.
    if (IsLongEnoughToHide(line)) pieces.push_back(Trim(line));
  }
  return pieces;
}

// How `value` reads inside a JSON string. Writers disagree about "<", ">" and "&".
std::vector<std::string> EscapedForms(std::string_view value) {
  std::vector<std::string> forms;
  for (const bool escape_html : {false, true}) {
    const std::string quoted = json::Encode(value, {.EscapeHTML = escape_html});
    // Drops the quotes that Encode puts around the text: a"b is encoded as "a\"b" and becomes
    // a\"b.
    forms.push_back(quoted.substr(1, quoted.size() - 2));
  }
  return forms;
}

uint64_t NextGeneration() {
  static std::atomic<uint64_t> next = 1;
  return next++;
}

}  // namespace

// The registered values at one moment, longest first. The matcher waits for the first search, since
// registrations come in bursts.
class Redactor::Dictionary {
 public:
  // Even an empty dictionary takes a generation, so two fresh redactors differ.
  Dictionary() = default;
  explicit Dictionary(const StringMap<Label>& values) {
    StringSet escaped;
    for (const auto& [value, label] : values) {
      entries_.push_back({value, label.Placeholder});
      for (const std::string& form : EscapedForms(value)) {
        // A form that is itself a registered value keeps that value's own label, and a form shared
        // by two values is added once, because Matcher needs distinct values. A value without
        // special characters equals its own forms and adds nothing here.
        if (!values.contains(form) && escaped.insert(form).second) {
          entries_.push_back({form, label.Placeholder});
        }
      }
    }
    // LongestValue reads the front entry, and Push relies on a smaller index never meaning a
    // shorter value.
    StableSort(entries_, std::greater(), [](const Entry& entry) { return entry.Value.size(); });
  }

  size_t LongestValue() const { return entries_.empty() ? 0 : entries_.front().Value.size(); }
  uint64_t Generation() const { return generation_; }

  std::vector<Match> Find(std::string_view text, const PlaceholderFilter& accept) const {
    if (text.empty() || entries_.empty()) return {};
    std::vector<Run> runs;
    GetMatcher().Scan(text, [&](size_t entry, size_t end) {
      // Filtering comes before merging, so a rejected value neither widens a range nor lends it a
      // name or a count.
      if (accept && !accept(entries_[entry].Placeholder)) return;
      Push(runs, {.Begin = end - entries_[entry].Value.size(), .End = end, .Entry = entry});
    });
    return Transform(runs, [&](const Run& run) {
      return Match{run.Begin, run.End, entries_[run.Entry].Placeholder, run.Count};
    });
  }

 private:
  struct Entry {
    std::string Value;
    std::string Placeholder;
  };
  struct Run {
    size_t Begin;
    size_t End;
    size_t Entry;
    int64_t Count = 1;
  };

  // Adds a run that ends no earlier than the others, merged with those that it overlaps or touches.
  static void Push(std::vector<Run>& runs, Run run) {
    // Scan reports ends in rising order, so only the last runs can meet the new one, but a long
    // value may swallow several. If [2, 10) is stored and a longer value at [1, 13) follows, the
    // result is [1, 13) with a count of 2 and the longer value's entry. The comparison includes
    // equality to join runs that merely touch.
    for (; !runs.empty() && runs.back().End >= run.Begin; runs.pop_back()) {
      run.Begin = std::min(run.Begin, runs.back().Begin);
      run.Entry = std::min(run.Entry, runs.back().Entry);
      run.Count += runs.back().Count;
    }
    runs.push_back(run);
  }

  const Matcher& GetMatcher() const {
    // Searches may race to get here: one builds and the others wait. If building throws, the flag
    // stays unset and the next search tries again.
    std::call_once(built_, [this] {
      // An index reported by the matcher is a position in entries_, so the entries must keep their
      // order from here on.
      matcher_.emplace(Transform(entries_, [](const Entry& entry) { return std::string_view(entry.Value); }));
    });
    return *matcher_;
  }

  std::vector<Entry> entries_;
  // Unique among the process's dictionaries, so that it names one set of values of one redactor.
  uint64_t generation_ = NextGeneration();
  mutable std::once_flag built_;
  mutable std::optional<Matcher> matcher_;
};

Redactor::Redactor() : ordered_(std::make_shared<const Dictionary>()) {}
Redactor::~Redactor() = default;

void Redactor::RegisterSecret(std::string_view ref, std::string_view value) {
  Register(value, {PlaceholderForRef(ref), IsBlank(ref) ? Rank::kNameless : Rank::kRef});
}

void Redactor::RegisterNamed(std::string_view name, std::string_view value) {
  const std::string shown = FirstNonBlank(name, kNameless);
  // The literal name "vault" yields the same placeholder as no name, so it too may be replaced by
  // a better one.
  Register(value, {PlaceholderForName(shown), shown == kNameless ? Rank::kNameless : Rank::kNamed});
}

void Redactor::Register(std::string_view value, const Label& label) {
  // Held until the new dictionary is stored. Otherwise a slower thread could publish an older copy
  // over a newer one and lose a value.
  const auto values = values_.Lock();
  bool changed = false;
  for (const std::string_view piece : PiecesToHide(value)) {
    const Label* known = FindOrNull(*values, piece);
    // On equal rank the first label stays, and a repeated registration leaves the generation
    // alone.
    if (known != nullptr && known->Priority >= label.Priority) continue;
    values->insert_or_assign(std::string(piece), label);
    changed = true;
  }
  if (changed) ordered_.Store(std::make_shared<const Dictionary>(*values));
}

size_t Redactor::LongestValue() const { return ordered_.Load()->LongestValue(); }

uint64_t Redactor::Generation() const { return ordered_.Load()->Generation(); }

std::vector<Match> Redactor::FindMatches(std::string_view text, const PlaceholderFilter& accept) const {
  return ordered_.Load()->Find(text, accept);
}

Redacted ReplaceMatches(std::string_view text, const std::vector<Match>& matches) {
  Redacted redacted;
  redacted.Text.reserve(text.size());
  size_t done = 0;
  // The matches must be in order and disjoint, or the unsigned distance from done to Begin would
  // wrap around.
  for (const Match& match : matches) {
    redacted.Text.append(text.substr(done, match.Begin - done)).append(match.Placeholder);
    redacted.Count += match.Count;
    done = match.End;
  }
  redacted.Text.append(text.substr(done));
  return redacted;
}

Redacted RedactRange(std::string_view text, size_t begin, size_t end) {
  // Searches the whole text before clipping, since a value cut by the range's edge would not be
  // found in the part alone. With begin 6 and end 20, a match at [3, 15) becomes [0, 9).
  std::vector<Match> matches = FindMatches(text);
  for (Match& match : matches) {
    match.Begin = std::clamp(match.Begin, begin, end) - begin;
    match.End = std::clamp(match.End, begin, end) - begin;
  }
  // A match outside the range has shrunk to nothing at one of its edges and would still insert a
  // placeholder.
  std::erase_if(matches, [](const Match& match) { return match.Begin == match.End; });
  return ReplaceMatches(text.substr(begin, end - begin), matches);
}

std::string PlaceholderForRef(std::string_view ref) {
  return IsBlank(ref) ? PlaceholderForName(kNameless) : fmt::format("[{}]", Trim(ref));
}

Redacted RedactEncodings(std::string_view text, std::string_view value, std::string_view placeholder) {
  Redacted redacted{std::string(text)};
  if (!IsLongEnoughToHide(value)) return redacted;

  std::vector<std::string> forms = {std::string(value),
                                    Base64Encode(value, Base64::kStandard),
                                    Base64Encode(value, Base64::kRawStandard),
                                    Base64Encode(value, Base64::kURL),
                                    Base64Encode(value, Base64::kRawURL),
                                    HexEncode(value),
                                    ToUpper(HexEncode(value))};
  // Padded Base64 contains the unpadded form. Were the shorter one replaced first, the "=" signs
  // would be left behind the placeholder.
  StableSort(forms, std::greater(), [](const std::string& form) { return form.size(); });
  for (const std::string& form : forms) {
    const size_t count = CountOf(redacted.Text, form);
    if (count == 0) continue;
    redacted.Text = ReplaceAll(redacted.Text, form, placeholder);
    redacted.Count += static_cast<int64_t>(count);
  }
  return redacted;
}

}  // namespace qv::vault
