/*
 * Turns an agent's failed result into the run's next move: retry, fail the attempt or stop.
 * HandleAgentFailure reduces the result to a kind and a redacted text, then tests the causes in a
 * fixed order, from the exact kinds a backend reports to what can be read from its output. Every
 * route closes the attempt's ledger row once before its outcome is returned. Failures put down to
 * the provider go on to the rotation, whose answer becomes the outcome. The shared agent state
 * carries the session and error context over to the next attempt.
 */
#include "runner/coding/recovery.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/catalog/models.h"
#include "runner/core/failure_text.h"
#include "runner/invoke/run_agent.h"
#include "vault/redactor.h"
#include "vault/safe_text.h"

namespace qv::runner::coding {
namespace {

constexpr std::string_view kMaxTurns = "error_max_turns";
constexpr std::string_view kSuccess = "success";
constexpr std::string_view kSessionLost = "session_lost";
constexpr std::string_view kInfrastructureError = "infrastructure_error";
constexpr int kGoogleTurnLimitExit = 53;

// The returned view points at a constant or into result.Subtype, so it must not outlive the
// result. An empty kind matches none of the named cases and leaves the cause to be read from the
// text.
std::string_view FailureKind(std::string_view vendor, const vendors::AgentResult& result) {
  // Tested before Subtype, so this exit code counts as a turn limit whatever subtype came with it.
  if (vendor == catalog::kGoogle && result.ExitCode == kGoogleTurnLimitExit) return kMaxTurns;
  // Claude Code reports some failures, such as a missing login, as a result of this kind.
  if (result.Subtype == kSuccess) return {};
  return result.Subtype;
}

std::string FailureText(std::string_view kind, const vendors::AgentResult& result) {
  // The first non-empty source wins. Kind "infrastructure_error" with errors "a" and "b" gives
  // "infrastructure_error: a; b"; an empty kind, no errors and exit code 1 give just "exit code
  // 1".
  const std::string text =
      FirstNonEmpty(Join(result.Errors, "; "), result.Error, fmt::format("exit code {}", result.ExitCode));
  return vault::Redact(kind.empty() ? text : fmt::format("{}: {}", kind, text)).Text;
}

}  // namespace

AttemptOutcome Recovery::HandleAgentFailure(const Attempt& attempt) {
  const vendors::AgentResult& result = attempt.Result;
  const std::string_view kind = FailureKind(agent_.Backend->Vendor(), result);
  const std::string failure = FailureText(kind, result);

  if (kind == kSessionLost) {
    // With the old ID kept, the next attempt would try to reopen the session that was just lost.
    agent_.SessionID.clear();
    run_.Log.Print("\n[{}] session could not be reopened; next attempt starts fresh\n", attempt.Label());
    Close(attempt, failure);
    return AttemptOutcome::kFailed;
  }
  if (kind == kMaxTurns) return ResumeAfterTurnLimit(attempt);
  if (kind == kSubtypeRefusedUser) {
    agent_.ErrorContext = result.Error;
    run_.Log.Print("\n[{}] FAILED: {}\n", attempt.Label(), result.Error);
    Close(attempt, result.Error);
    return AttemptOutcome::kStop;
  }
  if (kind == kSubtypeRateLimited) {
    run_.Log.Print("\n[{}] RATE LIMITED: {}\n", attempt.Label(), failure);
    return BlameProvider(attempt, failure, FailureClass::kTransient);
  }
  if (kind == kSubtypeQuotaExhausted) {
    agent_.ErrorContext = failure;
    run_.Log.Print("\n[{}] QUOTA: {}\n", attempt.Label(), failure);
    return BlameProvider(attempt, failure, FailureClass::kQuotaExhausted);
  }
  if (const auto rejection = rotation_.StopOnRejectedKey(run_.Ctx, attempt.RunID, result)) {
    // The rejection's own text goes into the row in place of the general failure text.
    return BlameProvider(attempt, *rejection, FailureClass::kAPIKeyRejected);
  }
  if (const auto overflow = classify::ClassifyCLIFailure(vault::Redact(CliFailureText(result)).Text)) {
    return HandleOverflow(attempt, failure, *overflow);
  }

  run_.Worker.Log.Error("Agent failed", {{"attempt", attempt.Number}, {"reason", failure}});
  run_.Log.Print("\n[{}] FAILED: {}\n", attempt.Label(), failure);
  if (kind != kInfrastructureError) return HandleOwnFailure(attempt, failure);
  agent_.ErrorContext = failure;
  return BlameProvider(attempt, failure, FailureClass::kInfrastructureError);
}

AttemptOutcome Recovery::ResumeAfterTurnLimit(const Attempt& attempt) {
  agent_.SessionID = attempt.Result.SessionID;
  const int64_t turns = attempt.Result.NumTurns;
  run_.Worker.Log.Warn("max_turns hit — resuming session",
                       {{"attempt", attempt.Number}, {"turns", turns}, {"session", agent_.SessionID}});
  run_.Log.Print("\n[{}] PAUSED: max_turns reached (turns={}) — will resume session {}\n", attempt.Label(),
                 turns, agent_.SessionID);
  Close(attempt, "max_turns reached, resuming");
  return AttemptOutcome::kFailed;
}

AttemptOutcome Recovery::HandleOverflow(const Attempt& attempt, const std::string& failure,
                                        const classify::ErrorClass& overflow) {
  // The row is closed first, because the summary is made from the rows.
  Close(attempt, failure);
  // The exchange spends the single recovery even when compaction then fails, so a second overflow
  // goes straight to the rotation.
  if (!std::exchange(overflow_recovered_, true)) {
    diagnosis_.Report({.Class = overflow, .Repeat = 1}, attempt.RunID);
    run_.Log.Print("\n[{}] context overflow: compacting and retrying once\n", attempt.Label());
    if (conversation_.CompactAfterOverflow()) {
      agent_.ErrorContext = classify::BuildRemediationBlock(overflow, failure);
      return AttemptOutcome::kRetry;
    }
  }
  // Not through BlameProvider, which would close the already closed row again.
  return rotation_.ProviderFailure(run_.Ctx, attempt.RunID, FailureClass::kContextOverflow);
}

AttemptOutcome Recovery::HandleOwnFailure(const Attempt& attempt, const std::string& failure) {
  const std::string& output = attempt.Result.RawOutput;
  // The raw output is preferred as the fuller evidence; the failure text stands in when the agent
  // printed nothing but blanks.
  const Diagnosis::Finding* finding = diagnosis_.Classify(IsBlank(output) ? failure : output);
  if (finding) diagnosis_.Report(*finding, attempt.RunID);
  if (finding && finding->Class.Key == classify::kRateLimit) {
    // Returns before the Close below, because BlameProvider closes the row itself.
    return BlameProvider(attempt, failure, FailureClass::kTransient);
  }
  Close(attempt, failure);
  if (!finding || !finding->Escalates()) return AttemptOutcome::kFailed;
  diagnosis_.LogEscalation("Escalating: error class repeated / hard", *finding);
  return AttemptOutcome::kStop;
}

AttemptOutcome Recovery::BlameProvider(const Attempt& attempt, std::string_view failure, FailureClass kind) {
  Close(attempt, failure);
  // A reset time is passed on for an exhausted quota alone; for other kinds the rotation gets
  // none, even if the result holds one.
  const std::optional<Time> reset_at =
      kind == FailureClass::kQuotaExhausted ? attempt.Result.ResetAt : std::nullopt;
  return rotation_.ProviderFailure(run_.Ctx, attempt.RunID, kind, reset_at);
}

void Recovery::Close(const Attempt& attempt, std::string_view failure) {
  ledger_.Fail(attempt.RunID, vault::Excerpt(failure, Ledger::kMaxErrorLog), attempt.DurationMS);
}

}  // namespace qv::runner::coding
