#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/json.h"
#include "base/result.h"
#include "runner/core/review_records.h"

// The pure core of the reviewer/fixer loop: reading a reviewer's findings and a fixer's verdicts,
// telling when two findings are one problem, deciding each round, and the repository's review rules.
// It reads no files and keeps no state; callers hand it bytes and records.
namespace qv::review {

using Finding = runner::ReviewFinding;
using runner::kSeverityBlocking;
using runner::kSeverityMinor;

// Why a finding is not used.
inline constexpr std::string_view kNotObject = "not_object";
inline constexpr std::string_view kNoTitle = "no_title";
inline constexpr std::string_view kBadSeverity = "bad_severity";
inline constexpr std::string_view kDuplicate = "duplicate";
inline constexpr std::string_view kAlreadyDeclined = "already_declined";
inline constexpr std::string_view kLowConfidence = "low_confidence";

struct Rejected {
  review::Finding Finding;
  std::string Reason;

  bool operator==(const Rejected&) const = default;
};

inline constexpr std::string_view kVerdictFixed = "fixed";
inline constexpr std::string_view kVerdictDeclined = "declined";

// The fixer's answer to one finding.
struct Verdict {
  std::string FindingID;
  std::string Action;
  std::string Reply;

  bool operator==(const Verdict&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("finding_id", self.FindingID);
    field("action", self.Action);
    field("reply", self.Reply);
  }
};

// What a findings file held. `Problem` fails when the file could not be read at all, and also when
// every finding of a non-empty list was rejected; `Dropped` then still says why for each.
struct ParsedFindings {
  std::vector<Finding> Accepted;
  std::vector<Rejected> Dropped;
  Status Problem;
};

// Reads the reviewer's findings: bare JSON, or JSON inside a Markdown fence or <json> tags; either a
// list or an object with a "findings" list. Accepted findings get ids unique within the file.
ParsedFindings ParseFindings(std::string_view bytes);

// One verdict per finding handed in, in their order.
Result<std::vector<Verdict>> ParseVerdicts(std::string_view bytes, const std::vector<Finding>& findings);

// 64 lower-case hexadecimal characters naming the finding's path and normalised title.
std::string Fingerprint(const Finding& finding);

// A title without digits, in lower case, its words joined by single blanks.
std::string NormaliseTitle(std::string_view title);

// --- One problem, de-duplication and the round decision ---

// One line of the ledger of fixed findings.
struct FixedEntry {
  review::Finding Finding;
  int64_t Count = 0;  // How often a finding like it was reported fixed.

  bool operator==(const FixedEntry&) const = default;
};

inline constexpr std::string_view kActionFix = "fix";
inline constexpr std::string_view kActionClean = "clean";
inline constexpr std::string_view kActionStop = "stop";

inline constexpr std::string_view kStopBudget = "budget";
inline constexpr std::string_view kStopRepeatFinding = "repeat_finding";
inline constexpr std::string_view kStopMaxRounds = "max_rounds";

struct RoundInput {
  int64_t Round = 1;
  int64_t MaxRounds = 0;
  std::vector<Finding> Findings;  // After filtering, de-duplication and suppression.
  std::vector<FixedEntry> Fixed;
  std::string BudgetReason;  // Not empty when the budget ends the loop.
  std::string StopReason;    // Not empty when the round failed.
};

struct RoundDecision {
  std::string Action;
  std::string Reason;            // Empty unless the action is "stop".
  std::vector<Finding> ToFix;    // Still open when the loop stops.
  std::vector<Finding> Dropped;  // Minor findings set aside from round 3 on.
};

// Kept findings and dropped ones.
struct Filtered {
  std::vector<Finding> Kept;
  std::vector<Rejected> Dropped;
};

// Whether two findings describe the same problem: same file, nearby or overlapping lines, and titles
// that share most of their words. Symmetric.
bool Similar(const Finding& a, const Finding& b);

// Keeps the first of similar findings of one round, or the first blocking one among them.
Filtered Dedup(const std::vector<Finding>& findings);

// Drops the findings that the fixer already declined in earlier rounds.
Filtered SuppressDeclined(const std::vector<Finding>& findings, const std::vector<Finding>& declined);

std::vector<FixedEntry> RecordFixed(std::vector<FixedEntry> ledger, const Finding& finding);

RoundDecision Decide(const RoundInput& input);

// --- Repository review rules ---

// Where a repository keeps its rules, in order of precedence.
inline constexpr std::string_view kRuleDirs[] = {".qvk/review-rules", ".diffray/rules"};

struct Rule {
  std::string Name;  // Unique among the loaded rules.
  std::string Description;
  std::vector<std::string> Patterns;  // At least one.
  std::string Body;
  std::string File;  // Repository-relative.

  bool operator==(const Rule&) const = default;
};

struct RuleMatch {
  review::Rule Rule;
  std::vector<std::string> Files;  // The changed paths it applies to, in the order given.
};

struct LoadedRules {
  std::vector<Rule> Rules;
  Status Problem;  // Names every file that was skipped, one a line, and why.
};

// Reads the rule files among `files` (by repository-relative path). A file that does not parse is
// skipped; of two rules of one name the first loaded wins.
LoadedRules LoadRuleFiles(const StringMap<std::string>& files);

// One match per rule that applies to at least one of the paths, in rule order.
std::vector<RuleMatch> MatchRules(const std::vector<Rule>& rules, const std::vector<std::string>& paths);

// Whether a file pattern matches a path: a pattern without "/" matches the last element, "**" any
// number of folders, "{a,b}" either alternative.
bool GlobMatch(std::string_view pattern, std::string_view path);

// The reviewer's prompt section for the matches, at most `limit` characters of it; "" for none.
std::string RulesSection(const std::vector<RuleMatch>& matches, size_t limit);

}  // namespace qv::review
