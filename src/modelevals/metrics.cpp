/*
 * Turns the facts of one attempt into its metrics row and into the input of the evaluations.
 * Partial facts are first combined with Overlay. BuildMetrics then settles the model, classifies
 * the ending through ClassifyOutcome and IsProviderFault, cuts the texts to their columns, and
 * fills in counts and costs. EvalInput is handed the outcome instead of working it out, so the
 * caller has to have classified the attempt before.
 */
#include "modelevals/metrics.h"

#include <iterator>
#include <utility>

#include "backends/billing/billing.h"
#include "base/collections.h"
#include "base/regex.h"
#include "base/text.h"
#include "context/classify/classify.h"
#include "modelevals/evidence.h"
#include "modelevals/model_identity.h"

namespace qv::modelevals {
namespace {

// The widths of the columns.
constexpr size_t kVendorWidth = 16;
// Cap counts characters, not bytes, so a name of 120 "é" is cut to 96 of them.
constexpr size_t kModelWidth = 96;
constexpr size_t kBillingWidth = 8;
constexpr size_t kKindWidth = 16;
constexpr size_t kFailureClassWidth = 48;
constexpr size_t kVerifyWidth = 8;

// Without a map no check ran and the answer is empty; with a map that lacks the step it is "none".
// Case is ignored, so "FAIL" gives "fail". An unknown word is kept up to the column's width:
// "timeout" stays as it is.
std::string VerifyStatus(const std::optional<StringMap<std::string>>& verify, std::string_view step) {
  if (!verify) return "";
  const std::string status = ToLower(FindOr(*verify, step));
  if (status.empty()) return "none";
  if (IsOneOf(status, {"ok", "passed", "pass"})) return "pass";
  if (IsOneOf(status, {"failed", "error", "fail"})) return "fail";
  return Cap(status, kVerifyWidth);
}

struct Ending {
  RunOutcome Outcome;
  std::string FailureClass;
};

// The order decides. Success wins over a cancel flag and drops the failure class, and a
// cancellation wins over a provider fault. A status such as "passed" is not "success" and falls
// through to the later cases.
Ending ClassifyOutcome(const AttemptFacts& facts) {
  if (facts.RunStatus == "success") return {RunOutcome::kSuccess, ""};
  if (facts.Cancelled || facts.RunStatus == "cancelled") return {RunOutcome::kCancelled, facts.FailureClass};
  if (IsProviderFault(facts)) {
    // The class stays empty when only the error text gave the provider away.
    return {RunOutcome::kProviderError,
            FirstNonEmpty(facts.ProviderSignal, facts.FailureClass, facts.Subtype)};
  }
  return {RunOutcome::kFailed, FirstNonEmpty(facts.FailureClass, facts.Subtype)};
}

void CountEvidence(const EvalFacts& evidence, MetricRow& row) {
  // A collected diff replaces the preflight's file count already in the row, even with 0. Without
  // a diff that count stays and the line counts remain unset, which is not the same as 0.
  if (evidence.Diff) {
    const DiffTotals totals = evidence.Diff->Totals();
    row.FilesChanged = totals.Files;
    row.LinesAdded = totals.Added;
    row.LinesDeleted = totals.Deleted;
  }
  if (evidence.Tools) {
    row.ToolCalls = std::ssize(evidence.Tools->Calls);
    row.ToolErrors = evidence.Tools->Errors();
  }
}

}  // namespace

AttemptFacts Overlay(AttemptFacts base, AttemptFacts overlay) {
  // A text field missing from this list is silently not merged.
  for (const auto text : {&AttemptFacts::Vendor, &AttemptFacts::RequestedModel, &AttemptFacts::ReportedModel,
                          &AttemptFacts::Billing, &AttemptFacts::Subtype, &AttemptFacts::ErrorText,
                          &AttemptFacts::FailureClass, &AttemptFacts::ProviderSignal}) {
    if (!(overlay.*text).empty()) base.*text = std::move(overlay.*text);
  }
  // For the optional fields 0 counts as set: a charged cost of 0 replaces one of 0.1. The plain
  // numbers further down have no such state, so there 0 means "not set".
  if (overlay.StepIndex) base.StepIndex = overlay.StepIndex;
  if (overlay.ChargedCostUSD) base.ChargedCostUSD = overlay.ChargedCostUSD;
  if (overlay.FilesChanged) base.FilesChanged = overlay.FilesChanged;
  if (overlay.PreflightViolations) base.PreflightViolations = overlay.PreflightViolations;
  // Replaced as a whole; steps known only to `base` are lost.
  if (overlay.Verify) base.Verify = std::move(overlay.Verify);
  if (overlay.Cancelled) base.Cancelled = true;
  if (overlay.AgentFailed) base.AgentFailed = true;
  if (overlay.WallMS > 0) base.WallMS = overlay.WallMS;
  if (overlay.Turns > 0) base.Turns = overlay.Turns;
  // Also replaced as a whole and never added up, so tokens that both sides report are not counted
  // twice.
  if (!overlay.Usage.Empty()) base.Usage = overlay.Usage;
  if (overlay.RawCostUSD > 0) base.RawCostUSD = overlay.RawCostUSD;
  base.Evidence = MergeEvidence(std::move(base.Evidence), std::move(overlay.Evidence));
  return base;
}

MetricRow BuildMetrics(const AttemptFacts& facts, const billing::Prices& prices) {
  // One spelling serves the model lookup, the price lookup and the row: " Anthropic" becomes
  // "anthropic".
  const std::string vendor = TrimLower(facts.Vendor);
  const ModelIdentity today = ResolveIdentity(vendor, facts.RequestedModel, facts.ReportedModel);
  // What an alias meant at the time of a past run is not known. Today's model serves for the price only.
  const ModelIdentity ran =
      facts.Backfilled && today.Source == kModelResolved
          ? ModelIdentity{NormalizeModel(vendor, facts.RequestedModel) + "@unresolved", "unresolved"}
          : today;
  const Ending ending = ClassifyOutcome(facts);

  // The row names the model of `ran`, while the price below uses `today`. The initializers have to
  // keep the order in which MetricRow declares its fields.
  MetricRow row{
      .TaskID = facts.TaskID,
      .RunID = facts.RunID,
      .Attempt = facts.Attempt,
      .StepIndex = facts.StepIndex,
      .Vendor = Cap(vendor, kVendorWidth),
      .RequestedModel = Cap(Trim(facts.RequestedModel), kModelWidth),
      .ResolvedModel = Cap(ran.Model, kModelWidth),
      .ModelSource = std::string(ran.Source),
      .Billing = Cap(TrimLower(facts.Billing), kBillingWidth),
      .TaskType = Cap(facts.TaskType, kKindWidth),
      .WorkKind = Cap(facts.WorkKind, kKindWidth),
      .Outcome = ending.Outcome,
      .FailureClass = Cap(ending.FailureClass, kFailureClassWidth),
      .StartedAt = facts.StartedAt,
      .FinishedAt = facts.FinishedAt,
      .WallMS = facts.WallMS,
      .Turns = facts.Turns,
      .Usage = facts.Usage,
      .FilesChanged = facts.FilesChanged,
      .VerifyBuild = VerifyStatus(facts.Verify, "build"),
      .VerifyTest = VerifyStatus(facts.Verify, "test"),
      .VerifyLint = VerifyStatus(facts.Verify, "lint"),
      .Backfilled = facts.Backfilled,
  };
  if (facts.Evidence) CountEvidence(*facts.Evidence, row);

  // The booked cost wins. Without it a run in mode kModeMax is charged 0 and one in another mode
  // what the program reported. The comparison relies on row.Billing being trimmed and in lower
  // case.
  row.ChargedCostUSD = facts.ChargedCostUSD.value_or(row.Billing == billing::kModeMax ? 0 : facts.RawCostUSD);
  if (!facts.Usage.Empty()) row.NotionalCostUSD = prices.NotionalCost(vendor, today.Model, facts.Usage);
  // With no list price, the reported cost stands in for API billing only. In other modes the
  // notional cost stays empty.
  if (!row.NotionalCostUSD && row.Billing == billing::kModeAPI && facts.RawCostUSD > 0) {
    row.NotionalCostUSD = facts.RawCostUSD;
  }
  return row;
}

EvalFacts EvalInput(AttemptFacts facts, RunOutcome outcome) {
  // Only the evidence is moved out here, so the other members of `facts` can still be read below.
  EvalFacts input = std::move(facts.Evidence).value_or(EvalFacts{});
  input.TaskType = std::move(facts.TaskType);
  input.Outcome = outcome;
  input.Attempt = facts.Attempt;
  // The evidence's own step index survives only if the facts have none, whereas its task type,
  // outcome, attempt and checks are overwritten in any case.
  input.StepIndex = facts.StepIndex.value_or(input.StepIndex);
  input.Verify = std::move(facts.Verify).value_or(StringMap<std::string>{});
  // Here the evidence comes first and the facts only fill the gap.
  if (!input.PreflightViolations) input.PreflightViolations = facts.PreflightViolations;
  return input;
}

bool IsProviderFault(const AttemptFacts& facts) {
  static const Regex kProviderErrorPattern(
      R"((?i)\b(429|529|502|503|rate[ _-]?limit(ed)?|too many requests|quota|usage limit|credit balance|)"
      R"(overloaded|service unavailable|bad gateway|unauthori[sz]ed|invalid (x-)?api[ _-]?key|)"
      R"(authentication[ _-](error|failed)|permission denied by provider|outage)\b)");
  // The known codes suffice alone. The free text counts only if the agent's program failed, since
  // an error text can mention such words for other reasons.
  return IsOneOf(facts.ProviderSignal, {"transient", "quota_exhausted", "api_key_rejected",
                                        "infrastructure_error", "cli_not_found", "watchdog_silence"}) ||
         IsOneOf(facts.Subtype, {"quota_exhausted", "rate_limited", "infrastructure_error"}) ||
         IsOneOf(facts.FailureClass, {classify::kRateLimit, classify::kCLIMissing}) ||
         (facts.AgentFailed && kProviderErrorPattern.Matches(facts.ErrorText));
}

}  // namespace qv::modelevals
