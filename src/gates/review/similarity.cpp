/*
 * Decides which findings describe the same problem and, from that, what a review round does next.
 * Similar compares path, lines and title words; Dedup applies it within one round, while
 * comparisons with declined or fixed findings also accept an equal fingerprint. Nothing is stored
 * here: the caller passes the ledger and the declined findings back in each round. The counts kept
 * by RecordFixed let Decide stop on a finding that keeps returning.
 */
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "gates/review/review.h"

namespace qv::review {
namespace {

// A leading "/" stays: "/src/a.py" is not "src/a.py".
std::string NormPath(std::string_view path) {
  // Backslashes are turned first, so that a leading ".\" is stripped below just like "./".
  std::string cleaned = ReplaceAll(Trim(path), "\\", "/");
  std::string_view rest = cleaned;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  return ToLower(rest);
}

// The words of more than two letters, without digits and in lower case.
std::set<std::string> TitleWords(std::string_view title) {
  std::set<std::string> words;
  std::string word;
  // Counts letters, because word.size() would count UTF-8 bytes and let short non-ASCII words
  // through.
  size_t length = 0;
  auto flush = [&] {
    if (length > 2) words.insert(word);
    word.clear();
    length = 0;
  };
  for (char32_t rune : utf8::Runes(title)) {
    // A digit is skipped without ending the word: "utf8x" becomes "utfx".
    if (utf8::IsDigit(rune)) continue;
    if (!utf8::IsLetter(rune)) {
      flush();
      continue;
    }
    utf8::Append(word, utf8::ToLower(rune));
    ++length;
  }
  flush();
  return words;
}

bool LinesClose(const Finding& a, const Finding& b) {
  int64_t gap = a.Line > b.Line ? a.Line - b.Line : b.Line - a.Line;
  if (gap <= 10) return true;
  // A LineEnd below Line makes the range that one line. With a at 10-50 and b at 30, the starts
  // are 20 apart but the ranges overlap, so the two are close.
  int64_t a_end = std::max(a.Line, a.LineEnd);
  int64_t b_end = std::max(b.Line, b.LineEnd);
  return a.Line <= b_end && b.Line <= a_end;
}

bool MatchesAny(const Finding& finding, const std::vector<Finding>& list) {
  const std::string print = Fingerprint(finding);
  return std::ranges::any_of(
      list, [&](const Finding& other) { return Fingerprint(other) == print || Similar(finding, other); });
}

bool Repeated(const std::vector<Finding>& to_fix, const std::vector<FixedEntry>& ledger) {
  for (const FixedEntry& entry : ledger) {
    // An entry reaches 3 after three recorded fixes, so the match below means the problem came
    // back once more.
    if (entry.Count < 3) continue;
    for (const Finding& finding : to_fix) {
      if (MatchesAny(finding, {entry.Finding})) return true;
    }
  }
  return false;
}

}  // namespace

bool Similar(const Finding& a, const Finding& b) {
  if (NormPath(a.Path) != NormPath(b.Path)) return false;
  if (!LinesClose(a, b)) return false;
  std::set<std::string> a_words = TitleWords(a.Title);
  std::set<std::string> b_words = TitleWords(b.Title);
  // Without this case two titles with no usable words would give 0 >= 0 below and pass as similar.
  if (a_words.empty() && b_words.empty()) return NormaliseTitle(a.Title) == NormaliseTitle(b.Title);
  size_t shared = 0;
  for (const std::string& word : a_words) shared += b_words.contains(word) ? 1 : 0;
  size_t all = a_words.size() + b_words.size() - shared;
  // At least 60% of the distinct words must be shared, computed in integers. Two titles of four
  // words with three in common have five distinct words, and 15 >= 15 holds.
  return shared * 5 >= all * 3;
}

Filtered Dedup(const std::vector<Finding>& findings) {
  Filtered out;
  for (const Finding& finding : findings) {
    auto kept = std::ranges::find_if(out.Kept, [&](const Finding& other) { return Similar(other, finding); });
    if (kept == out.Kept.end()) {
      out.Kept.push_back(finding);
    } else if (finding.Severity == kSeverityBlocking && kept->Severity != kSeverityBlocking) {
      // The blocking finding takes the kept one's place in the list, so the old one must be copied
      // to Dropped before it is overwritten.
      out.Dropped.push_back({.Finding = *kept, .Reason = std::string(kDuplicate)});
      *kept = finding;
    } else {
      out.Dropped.push_back({.Finding = finding, .Reason = std::string(kDuplicate)});
    }
  }
  return out;
}

Filtered SuppressDeclined(const std::vector<Finding>& findings, const std::vector<Finding>& declined) {
  Filtered out;
  for (const Finding& finding : findings) {
    if (MatchesAny(finding, declined)) {
      out.Dropped.push_back({.Finding = finding, .Reason = std::string(kAlreadyDeclined)});
    } else {
      out.Kept.push_back(finding);
    }
  }
  return out;
}

std::vector<FixedEntry> RecordFixed(std::vector<FixedEntry> ledger, const Finding& finding) {
  for (FixedEntry& entry : ledger) {
    if (MatchesAny(finding, {entry.Finding})) {
      entry.Count += 1;
      // The newest finding replaces the stored one, so the next comparison uses its current lines
      // and title.
      entry.Finding = finding;
      return ledger;
    }
  }
  ledger.push_back({.Finding = finding, .Count = 1});
  return ledger;
}

RoundDecision Decide(const RoundInput& input) {
  RoundDecision decision;
  for (const Finding& finding : input.Findings) {
    // From round 3 on, minor findings are dropped and cannot keep the loop going.
    if (input.Round <= 2 || finding.Severity == kSeverityBlocking) {
      decision.ToFix.push_back(finding);
    } else {
      decision.Dropped.push_back(finding);
    }
  }
  auto stop = [&](std::string_view reason) {
    decision.Action = kActionStop;
    decision.Reason = reason;
  };
  // The order decides which outcome wins. A stop reason beats an empty fix list, and an empty list
  // is clean even when the budget is used up. The last round stops instead of fixing, so a
  // MaxRounds of 4 allows at most three fix rounds.
  if (!input.StopReason.empty()) {
    stop(input.StopReason);
  } else if (decision.ToFix.empty()) {
    decision.Action = kActionClean;
  } else if (!input.BudgetReason.empty()) {
    stop(kStopBudget);
  } else if (Repeated(decision.ToFix, input.Fixed)) {
    stop(kStopRepeatFinding);
  } else if (input.Round < input.MaxRounds) {
    decision.Action = kActionFix;
  } else {
    stop(kStopMaxRounds);
  }
  return decision;
}

}  // namespace qv::review
