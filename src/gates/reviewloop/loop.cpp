/*
 * Runs the review gate: a reviewer reports findings, a fixer answers each with a verdict, and the
 * next round reviews the result. In each round Run calls Review, Filter and review::Decide, then
 * either ends through Stop or Finish or goes on to FixRound. The agents hand back their results as
 * JSON files in the round's folder, and the environment tells them the paths. Fixed and declined
 * findings are kept in the Loop across rounds, where they steer later filtering and decisions and
 * feed the final report.
 */
#include "gates/reviewloop/loop.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "gates/reviewloop/state.h"
#include "os/fs.h"
#include "vault/redactor.h"

namespace qv::reviewloop {
namespace {

using review::Finding;
using review::Rejected;

inline constexpr ErrorKind kErrReviewerFailed{"reviewer failed"};

constexpr int64_t kDefaultRounds = 4;
// Findings below this value are filtered out; exactly 80 still passes.
constexpr int64_t kMinConfidence = 80;
constexpr size_t kFailureCut = 400;
constexpr size_t kRetryCut = 200;
constexpr size_t kTitleCut = 200;
constexpr size_t kCheckOutputTail = 4000;
constexpr size_t kReportCut = 6000;

// The text spells out the variable's name, so it has to agree with kFindingsEnv, under which the
// path is passed.
constexpr std::string_view kEvidenceRequest =
    "Your previous output could not be used: no finding has \"evidence\". Write the file named by "
    "$REVIEW_FINDINGS_FILE again, in the same JSON shape, adding to every finding an \"evidence\" field that "
    "quotes verbatim the code in this checkout showing the problem. Drop any finding you cannot back with a "
    "quote.";

bool HasEvidence(const Finding& finding) { return !finding.Evidence.empty(); }

bool IsBlocking(const Finding& finding) { return finding.Severity == review::kSeverityBlocking; }

int64_t CountBlocking(const std::vector<Finding>& findings) {
  int64_t blocking = 0;
  for (const Finding& finding : findings) blocking += IsBlocking(finding) ? 1 : 0;
  return blocking;
}

void AppendRejected(std::vector<Rejected>& into, const std::vector<Rejected>& more) {
  into.insert(into.end(), more.begin(), more.end());
}

std::string Redacted(std::string_view text) { return vault::Redact(text).Text; }

}  // namespace

std::string CorrectivePrompt(std::string_view env, std::string_view error);
std::string CheckRepairPrompt(std::string_view output);

// Gives "a.py:5-9" for a range and "a.py:5" when LineEnd is not beyond Line, which covers a
// LineEnd of 0.
std::string Location(const Finding& finding) {
  if (finding.Line < finding.LineEnd)
    return fmt::format("{}:{}-{}", finding.Path, finding.Line, finding.LineEnd);
  return fmt::format("{}:{}", finding.Path, finding.Line);
}

// Changes the finding in place. ReadFindings calls it before a finding is logged or handed on, so
// the later logs, reports and prompts work from the redacted text.
void RedactFinding(Finding& finding) {
  finding.Title = Redacted(finding.Title);
  finding.Body = Redacted(finding.Body);
  finding.Evidence = Redacted(finding.Evidence);
  finding.Suggestion = Redacted(finding.Suggestion);
}

// Members are initialised in the order of their declaration, so args_ has to be declared before
// reviewer_. The initialiser reads args_.Reviewer because the args parameter has already been
// moved from.
Loop::Loop(const Context& ctx, const runner::Runner& runner, runner::ReviewGateArgs args)
    : ctx_(ctx), runner_(runner), args_(std::move(args)), reviewer_(args_.Reviewer) {
  if (args_.MaxRounds < 1) args_.MaxRounds = kDefaultRounds;
}

// The callback is optional; without one the line is dropped. Emit treats events the same way.
void Loop::Log(std::string_view line) const {
  if (args_.Log) args_.Log(line);
}

void Loop::Emit(std::string_view type, const json::Object& payload) const {
  if (args_.Emit) args_.Emit(type, payload);
}

runner::ReviewGateResult Loop::Run() {
  (void)os::RemoveAll(args_.Dir);
  json::Object started{
      {"max_rounds", args_.MaxRounds}, {"reviewer", args_.Reviewer.Label()}, {"git_flow", args_.GitFlow}};
  if (args_.Fallback) started.Set("fallback", args_.Fallback->Label());
  Emit("review_started", started);
  Log(fmt::format("\n[review] loop started — reviewer {}, up to {} round(s)\n", args_.Reviewer.Label(),
                  args_.MaxRounds));

  // The loop needs no bound of its own, because Decide returns stop or clean at the latest when n
  // reaches MaxRounds.
  for (int64_t n = 1;; ++n) {
    const std::string dir = fmt::format("{}/round-{}", args_.Dir, n);
    (void)os::MkdirAll(dir, 0755);
    ReviewRound round{.N = n};

    Result<Reviewed> reviewed = Review(round, dir);
    if (reviewed) *reviewed = Filter(n, std::move(*reviewed));
    // Asked for after the reviewer's turn and handed to Decide, which ignores it when nothing is
    // left to fix.
    const std::string budget = args_.BudgetStop ? args_.BudgetStop() : std::string();
    if (!reviewed) Log("[review] reviewer failed: " + Cap(reviewed.error().Message(), kFailureCut) + "\n");

    // A failed review has no findings, which Decide would take for a clean round if StopReason
    // were not set as well.
    review::RoundInput input{.Round = n,
                             .MaxRounds = args_.MaxRounds,
                             .Findings = reviewed ? reviewed->Kept : std::vector<Finding>{},
                             .Fixed = fixed_entries_,
                             .BudgetReason = budget,
                             .StopReason = reviewed ? "" : "reviewer_error"};
    review::RoundDecision decision = review::Decide(input);

    if (reviewed) {
      round.Findings = reviewed->Kept;
      round.Filtered = reviewed->Filtered;
      // The report looks these IDs up to show a finding as dropped rather than open.
      for (const Finding& minor : decision.Dropped) round.Dropped.insert(minor.ID);
      // Stored before the fixes, so that a round which stops here still appears in the report.
      rounds_.push_back(round);
      Persist(n, round.Findings, round.Dropped);
      PersistFiltered(n, round.Filtered);
      const int64_t blocking = CountBlocking(round.Findings);
      const auto kept = static_cast<int64_t>(round.Findings.size());
      Emit("review_round", {{"round", n},
                            {"model", round.Model},
                            {"findings", kept},
                            {"blocking", blocking},
                            {"minor", kept - blocking},
                            {"filtered", static_cast<int64_t>(round.Filtered.size())}});
      Log(fmt::format("[review] round {} ({}): {} finding(s), {} blocking, {} dropped, {} filtered\n", n,
                      round.Model, kept, blocking, round.Dropped.size(), round.Filtered.size()));
    }

    if (decision.Action == review::kActionStop) return Stop(decision.Reason, n, std::move(decision.ToFix));
    if (decision.Action == review::kActionClean) {
      Emit("review_clean",
           {{"rounds", n}, {"fixed", fixed_total_}, {"declined", static_cast<int64_t>(declined_.size())}});
      return Finish(runner::kReviewClean, "", n, {});
    }

    // Passes the stored copy, not the local round, so that the verdicts written by FixRound reach
    // the report. A failed review has already stopped above, so back() is the current round.
    const std::string failure = FixRound(rounds_.back(), dir, decision.ToFix);
    if (!failure.empty()) {
      input.BudgetReason.clear();
      input.StopReason = failure;
      // Deciding again with the failure as stop reason yields the same ToFix list. Every finding
      // sent to the fixer is therefore handed over as open, even one that already has a verdict.
      decision = review::Decide(input);
      return Stop(decision.Reason, n, std::move(decision.ToFix));
    }
    // FixRound also returns an empty string when it was cancelled, so this check has to come
    // before the next round. It ends with a handoff that has no reason and emits no review_handoff
    // event.
    if (ctx_.Done()) return Finish(runner::kReviewHandoff, "", n, {});
  }
}

// Gives a reviewer one normal turn and at most one corrective turn, then switches to the fallback
// if there is still no readable result. The loop body runs at most twice, as the fallback can be
// taken once. An empty findings list is a valid result and is not retried.
Result<Loop::Reviewed> Loop::Review(ReviewRound& round, const std::string& dir) {
  const std::string path = dir + "/findings.json";
  const runner::ReviewTurn base{.Env = {{std::string(kFindingsEnv), path}}, .AddDirs = {dir}};
  for (;;) {
    (void)os::Remove(path);
    round.Model = reviewer_.Label();
    const std::string prompt = ReviewerPrompt();
    runner::ReviewTurn turn = base;
    turn.Prompt = prompt;
    vendors::AgentResult ran = args_.RunReviewer(reviewer_, turn);
    Result<std::vector<Finding>> read = ReadFindings(ran, path);

    // A retry can only help a reviewer that finished but wrote something unusable. After a failed
    // exit the code goes straight on to the fallback.
    if (ran.ExitCode == 0 && !ctx_.Done()) {
      if (!read) {
        turn.Prompt = prompt + "\n\n" + CorrectivePrompt(kFindingsEnv, read.error().Message());
        ran = args_.RunReviewer(reviewer_, turn);
        read = ReadFindings(ran, path);
      } else if (!read->empty() && std::ranges::none_of(*read, HasEvidence)) {
        turn.Prompt = prompt + "\n\n" + std::string(kEvidenceRequest);
        ran = args_.RunReviewer(reviewer_, turn);
        Result<std::vector<Finding>> again = ReadFindings(ran, path);
        // A failed retry must not replace the first result, which was readable and only lacked
        // evidence.
        if (again) {
          read = std::move(again);
        } else {
          Log("[review] evidence retry unusable (" + Cap(again.error().Message(), kRetryCut) +
              ") — keeping the first findings file\n");
        }
      }
    }

    if (!read) {
      if (fallback_taken_ || !args_.Fallback || ctx_.Done()) return read.error();
      Log(fmt::format("[review] reviewer {} failed ({}) — falling back to {}\n", reviewer_.Label(),
                      Cap(read.error().Message(), kRetryCut), args_.Fallback->Label()));
      // reviewer_ is a member, so the later rounds stay with the fallback instead of trying the
      // failed reviewer again.
      reviewer_ = *args_.Fallback;
      fallback_taken_ = true;
      continue;
    }

    Reviewed reviewed;
    // With no evidence anywhere, filtering would empty the list and the round would pass as clean.
    // So three findings without a quote are all kept, while one quoted and two unquoted give one
    // kept and two filtered.
    if (!read->empty() && std::ranges::none_of(*read, HasEvidence)) {
      Log(
          fmt::format("[review] evidence_missing_fallback: none of the {} finding(s) quotes evidence — kept "
                      "unfiltered\n",
                      read->size()));
      reviewed.Kept = std::move(*read);
      return reviewed;
    }
    for (Finding& finding : *read) {
      if (HasEvidence(finding)) {
        reviewed.Kept.push_back(std::move(finding));
      } else {
        reviewed.Filtered.push_back({std::move(finding), "no_evidence"});
      }
    }
    return reviewed;
  }
}

Result<std::vector<Finding>> Loop::ReadFindings(const vendors::AgentResult& ran, const std::string& path) {
  // The exit code is checked before the file, so findings left by a failed run are not used.
  if (ran.ExitCode != 0) {
    const std::string detail = Cap(Trim(ran.Error + " " + ran.Subtype), kRetryCut);
    return Error(fmt::format("{}: exit {} {}", kErrReviewerFailed.Message(), ran.ExitCode, detail),
                 {Error(kErrReviewerFailed)});
  }
  Result<std::string> bytes = os::ReadFile(path);
  if (!bytes) return bytes.error().Wrap("no findings file was written");
  review::ParsedFindings parsed = review::ParseFindings(*bytes);
  // Rejected entries are logged before Problem is checked, so they are visible even when the whole
  // file is refused.
  for (review::Rejected& rejected : parsed.Dropped) {
    RedactFinding(rejected.Finding);
    const std::string named(Trim(rejected.Finding.ID + " " + rejected.Finding.Title));
    Log(fmt::format("[review] finding rejected ({}): {}\n", rejected.Reason, Cap(named, kTitleCut)));
  }
  if (!parsed.Problem) return parsed.Problem.error();
  for (Finding& finding : parsed.Accepted) RedactFinding(finding);
  return std::move(parsed.Accepted);
}

// Filters in a fixed order: confidence, duplicates, earlier declines. Confidence has to come
// first, because Dedup lets a blocking finding replace a minor one. A blocking finding at 60 could
// otherwise push out a minor one at 95 and then be dropped itself.
Loop::Reviewed Loop::Filter(int64_t round, Reviewed reviewed) {
  std::vector<Finding> confident;
  std::vector<Rejected> low;
  int64_t unknown = 0;
  for (Finding& finding : reviewed.Kept) {
    // A missing confidence counts as unknown, not as low. The check also has to precede the
    // dereference in the next branch.
    if (!finding.Confidence) {
      ++unknown;
      confident.push_back(std::move(finding));
    } else if (*finding.Confidence < kMinConfidence) {
      low.push_back({std::move(finding), std::string(review::kLowConfidence)});
    } else {
      confident.push_back(std::move(finding));
    }
  }
  if (unknown > 0)
    Log(fmt::format("[review] round {}: {} finding(s) report no confidence — kept\n", round, unknown));

  review::Filtered unique = review::Dedup(confident);
  std::vector<Finding> declined;
  // Copies just the findings, as SuppressDeclined has no use for the fixer's replies.
  for (const DeclinedFinding& earlier : declined_) declined.push_back(earlier.Finding);
  review::Filtered remaining = review::SuppressDeclined(unique.Kept, declined);

  Reviewed out;
  out.Kept = std::move(remaining.Kept);
  out.Filtered = std::move(reviewed.Filtered);
  AppendRejected(out.Filtered, low);
  AppendRejected(out.Filtered, unique.Dropped);
  AppendRejected(out.Filtered, remaining.Dropped);
  for (const Rejected& rejected : out.Filtered) {
    Log(fmt::format("[review] filtered ({}): `{}` {}\n", rejected.Reason, Location(rejected.Finding),
                    Cap(rejected.Finding.Title, kTitleCut)));
  }
  return out;
}

// Returns an empty string when the round is done or was cancelled, and otherwise the stop reason
// for Run. The caller tells the first two apart with ctx_.Done().
std::string Loop::FixRound(ReviewRound& round, const std::string& dir, const std::vector<Finding>& findings) {
  const std::string path = dir + "/verdicts.json";
  runner::ReviewTurn turn{
      .Prompt = FixerPrompt(round.N, findings), .Env = {{std::string(kVerdictsEnv), path}}, .AddDirs = {dir}};
  (void)os::Remove(path);
  vendors::AgentResult ran = args_.ResumeAgent(turn);
  Result<std::vector<review::Verdict>> verdicts = ReadVerdicts(ran, path, findings);
  // The fixer gets one more turn if it finished but its verdicts could not be read. Unlike the
  // reviewer's retry, this prompt does not repeat the original one.
  if (!verdicts && ran.ExitCode == 0 && !ctx_.Done()) {
    turn.Prompt = CorrectivePrompt(kVerdictsEnv, verdicts.error().Message());
    ran = args_.ResumeAgent(turn);
    verdicts = ReadVerdicts(ran, path, findings);
  }
  // Checked before the verdicts, so that a cancelled turn is not blamed on the fixer. No verdict
  // of that turn is recorded.
  if (ctx_.Done()) return "";
  if (!verdicts) {
    Log("[review] fixer failed: " + Cap(verdicts.error().Message(), kFailureCut) + "\n");
    return "fixer_error";
  }

  int64_t fixed = 0;
  int64_t declined = 0;
  for (size_t i = 0; i < verdicts->size(); ++i) {
    // The index ties verdict i to findings[i], so this relies on ParseVerdicts returning the
    // verdicts in the order of the findings, one for each.
    review::Verdict& verdict = (*verdicts)[i];
    verdict.Reply = Redacted(verdict.Reply);
    round.Verdicts[verdict.FindingID] = verdict;
    RecordVerdict(verdict);
    if (verdict.Action == review::kVerdictFixed) {
      // The ledger is moved in and the updated one assigned back, which avoids copying it for each
      // fix.
      fixed_entries_ = review::RecordFixed(std::move(fixed_entries_), findings[i]);
      ++fixed;
    } else {
      // An action other than fixed counts as declined. Filter uses this list in later rounds to
      // suppress the same finding when it is reported again.
      declined_.push_back({findings[i], verdict.Reply});
      ++declined;
    }
  }
  fixed_total_ += fixed;
  Emit("review_fix_applied", {{"round", round.N}, {"fixed", fixed}, {"declined", declined}});
  Log(fmt::format("[review] round {} fixes: {} fixed, {} declined\n", round.N, fixed, declined));

  // The commit comes before Verify, and a failed one ends the round without running the checks.
  if (Status committed = args_.CommitIfFlowCommits(round.N); !committed) {
    Log("[review] commit of the fix round failed: " + Cap(committed.error().Message(), kFailureCut) + "\n");
    return "fixer_error";
  }
  const runner::CheckOutcome checked = args_.Verify();
  if (checked.Passed) return "";

  Log("[review] checks failed after the fixes — sending the fixer back once\n");
  // The fixer sees the end of the check output, up to kCheckOutputTail. It gets this one attempt,
  // and the second Verify below decides the round.
  const vendors::AgentResult repaired =
      args_.ResumeAgent({.Prompt = CheckRepairPrompt(Tail(checked.Output, kCheckOutputTail))});
  if (ctx_.Done()) return "";
  if (repaired.ExitCode != 0) {
    Log(fmt::format("[review] fixer did not finish the check repair (exit {})\n", repaired.ExitCode));
    return "fixer_error";
  }
  // The repair changes the checkout again, so it goes through the same commit step before the
  // checks are repeated.
  if (!args_.CommitIfFlowCommits(round.N)) return "fixer_error";
  return args_.Verify().Passed ? "" : "verify_failed";
}

Result<std::vector<review::Verdict>> Loop::ReadVerdicts(const vendors::AgentResult& ran,
                                                        const std::string& path,
                                                        const std::vector<Finding>& findings) {
  if (ran.ExitCode != 0) return Errorf("fixer exit {} {}", ran.ExitCode, Cap(ran.Error, kRetryCut));
  Result<std::string> bytes = os::ReadFile(path);
  if (!bytes) return bytes.error().Wrap("no verdicts file was written");
  return review::ParseVerdicts(*bytes, findings);
}

runner::ReviewGateResult Loop::Stop(std::string_view reason, int64_t round, std::vector<Finding> open) {
  // Holding needs three things together: a run that is not local, the "commit" flow and an open
  // blocking finding. Open minor findings alone lead to a handoff, as does a reviewer error, which
  // leaves the list empty.
  const bool hold = !args_.IsLocal && args_.GitFlow == "commit" && std::ranges::any_of(open, IsBlocking);
  json::Array listed;
  for (const Finding& finding : open) {
    listed.emplace_back(json::Object{{"id", finding.ID},
                                     {"path", finding.Path},
                                     {"line", finding.Line},
                                     {"severity", finding.Severity},
                                     {"title", finding.Title}});
  }
  Emit("review_handoff", {{"reason", std::string(reason)},
                          {"open", static_cast<int64_t>(open.size())},
                          {"hold", hold},
                          {"rounds", round},
                          {"findings", std::move(listed)}});
  return Finish(hold ? runner::kReviewHold : runner::kReviewHandoff, reason, round, std::move(open));
}

runner::ReviewGateResult Loop::Finish(std::string_view outcome, std::string_view reason, int64_t rounds,
                                      std::vector<Finding> open) {
  runner::ReviewGateResult result{.Outcome = std::string(outcome),
                                  .Reason = std::string(reason),
                                  .Rounds = rounds,
                                  .Fixed = fixed_total_,
                                  .Declined = static_cast<int64_t>(declined_.size())};
  // The size of open is read here, before the next line moves the list away.
  result.Report = Report(outcome, reason, rounds, open.size());
  result.Open = std::move(open);
  return result;
}

std::string Loop::Report(std::string_view outcome, std::string_view reason, int64_t rounds,
                         size_t open) const {
  std::string report = "### Review\n";
  const auto declined = declined_.size();
  if (outcome == runner::kReviewClean) {
    report +=
        fmt::format("Clean after {} round(s): {} fixed, {} declined.\n", rounds, fixed_total_, declined);
  } else {
    const std::string why = reason.empty() ? std::string() : fmt::format(" ({})", reason);
    report +=
        fmt::format("Stopped after {} round(s){}: {} fixed, {} declined, {} open — needs a human look.\n",
                    rounds, why, fixed_total_, declined, open);
  }
  for (const ReviewRound& round : rounds_) {
    report += fmt::format("\n**Round {}** ({}): {} finding(s)", round.N, round.Model, round.Findings.size());
    if (!round.Filtered.empty()) report += fmt::format(", {} filtered", round.Filtered.size());
    report += "\n";
    for (const Finding& finding : round.Findings) {
      const auto found = round.Verdicts.find(finding.ID);
      const review::Verdict* verdict = found == round.Verdicts.end() ? nullptr : &found->second;
      // A verdict comes first, then the dropped IDs, and what remains is open, such as the
      // findings of a round that stopped before its fixes. The "round 3+" text mirrors the limit
      // in review::Decide and has to change with it.
      std::string action = verdict                              ? verdict->Action
                           : round.Dropped.contains(finding.ID) ? "dropped (minor, round 3+)"
                                                                : "open";
      report += fmt::format("- {} `{}` {} ({})", action, Location(finding), finding.Title, finding.Severity);
      if (verdict && !verdict->Reply.empty()) report += " — " + Cap(verdict->Reply, kReplyCut);
      report += "\n";
    }
    for (const Rejected& rejected : round.Filtered) {
      report += fmt::format("- filtered ({}) `{}` {} ({})\n", rejected.Reason, Location(rejected.Finding),
                            rejected.Finding.Title, rejected.Finding.Severity);
    }
  }
  // The limit applies to the whole text, not to each round.
  return Cap(report, kReportCut);
}

// Builds a new Loop for each call, so rounds, counts and a switch to the fallback do not carry
// over to the next gate.
runner::ReviewGateResult RunReviewGate(const Context& ctx, const runner::Runner& runner,
                                       const runner::ReviewGateArgs& args) {
  return Loop(ctx, runner, args).Run();
}

}  // namespace qv::reviewloop
