#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "gates/review/review.h"
#include "runner/core/runner.h"
#include "skills/library/source.h"
#include "skills/lookup/params.h"

// What one call of the review loop keeps while it runs. Owned by the call, never shared.
namespace qv::reviewloop {

inline constexpr std::string_view kFindingsEnv = "REVIEW_FINDINGS_FILE";
inline constexpr std::string_view kVerdictsEnv = "REVIEW_VERDICTS_FILE";

// The most of the fixer's reply to a declined finding that a report or a prompt quotes.
inline constexpr size_t kReplyCut = 300;

struct DeclinedFinding {
  review::Finding Finding;
  std::string Reply;
};

// One round whose findings could be read.
struct ReviewRound {
  int64_t N = 0;
  std::string Model;  // The label of the reviewer that produced the findings.
  std::vector<review::Finding> Findings;
  std::vector<review::Rejected> Filtered;
  StringMap<review::Verdict> Verdicts;  // By finding id.
  std::set<std::string> Dropped;        // Minor findings of round 3 on that the fixer was not sent.
};

class Loop {
 public:
  Loop(const Context& ctx, const runner::Runner& runner, runner::ReviewGateArgs args);

  runner::ReviewGateResult Run();

  // The prompts.
  std::string ReviewerPrompt();
  std::string FixerPrompt(int64_t round, const std::vector<review::Finding>& findings);
  std::string SkillBlock(std::string_view name, const skills::ParamValues& params);
  std::string RulesSection();

  // The store.
  void Persist(int64_t round, const std::vector<review::Finding>& kept, const std::set<std::string>& dropped);
  void PersistFiltered(int64_t round, const std::vector<review::Rejected>& filtered);
  void RecordVerdict(const review::Verdict& verdict);

 private:
  struct Reviewed {
    std::vector<review::Finding> Kept;
    std::vector<review::Rejected> Filtered;
  };

  Result<Reviewed> Review(ReviewRound& round, const std::string& dir);
  Result<std::vector<review::Finding>> ReadFindings(const vendors::AgentResult& ran, const std::string& path);
  Reviewed Filter(int64_t round, Reviewed reviewed);
  // The failure label of a fix round, or "".
  std::string FixRound(ReviewRound& round, const std::string& dir,
                       const std::vector<review::Finding>& findings);
  Result<std::vector<review::Verdict>> ReadVerdicts(const vendors::AgentResult& ran, const std::string& path,
                                                    const std::vector<review::Finding>& findings);
  runner::ReviewGateResult Stop(std::string_view reason, int64_t round, std::vector<review::Finding> open);
  runner::ReviewGateResult Finish(std::string_view outcome, std::string_view reason, int64_t rounds,
                                  std::vector<review::Finding> open);
  std::string Report(std::string_view outcome, std::string_view reason, int64_t rounds, size_t open) const;
  std::optional<int64_t> InsertFinding(int64_t round, std::optional<std::string_view> action,
                                       std::optional<std::string_view> reply, const review::Finding& finding);
  void Log(std::string_view line) const;
  void Emit(std::string_view type, const json::Object& payload) const;

  const Context& ctx_;
  const runner::Runner& runner_;
  runner::ReviewGateArgs args_;
  runner::ReviewModel reviewer_;
  bool fallback_taken_ = false;
  std::vector<DeclinedFinding> declined_;
  std::vector<ReviewRound> rounds_;
  int64_t fixed_total_ = 0;
  std::vector<review::FixedEntry> fixed_entries_;
  StringMap<int64_t> row_ids_;  // Of the current round's stored findings, by finding id.
  std::optional<skills::SkillSources> sources_;
  std::optional<std::vector<review::Rule>> rules_;
};

// Where a finding is: "path:line", or "path:line-end" for a range.
std::string Location(const review::Finding& finding);

// Hides vault values in what a reviewer or fixer wrote, before it is stored, logged or shown.
void RedactFinding(review::Finding& finding);

}  // namespace qv::reviewloop
