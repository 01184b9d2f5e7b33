/*
 * Starts the agent's program through SpawnOnce, sorts what came of it, and either turns it into
 * one AgentResult or waits and starts again. The outcomes are tested in a fixed order: a quota
 * signal, an error of the start itself, a rate limit, then completion. Between two starts
 * PrepareRetry may change the caller's own request, which the next SpawnOnce reads through the
 * same call. What an RPC-driven session spent before its retry is kept in `carried_` and added to
 * each result that Parse builds later.
 */
#include "runner/invoke/spawn_loop.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/time.h"
#include "runner/core/failure_text.h"
#include "runner/core/rotation_config.h"
#include "runner/invoke/mcp.h"
#include "runner/invoke/run_agent.h"
#include "runner/invoke/spawn.h"
#include "vault/redactor.h"

namespace qv::runner {
namespace {

using vendors::AgentResult;

constexpr std::array<Duration, 3> kBackOffSchedule = {30s, 60s, 120s};
constexpr Duration kBackOffJitter = 10s;
constexpr size_t kMaxErrorLine = size_t{1} << 20;

// An event is copied several times on its way to the database, so it cannot carry a flood.
std::string ShownErrorLine(std::string_view line) {
  if (line.size() <= kMaxErrorLine) return std::string(line);
  // The range is redacted with the whole line in view, so a secret that crosses the cut is
  // replaced whole instead of leaving its first bytes in the event.
  return vault::RedactRange(line, 0, CapBytes(line, kMaxErrorLine).size()).Text + "…";
}

void AddUsage(AgentResult& total, const AgentResult& more) {
  total.CostUSD = vendors::CostUSD(total.CostUSD + more.CostUSD);
  total.NumTurns = vendors::TurnCount(SaturatingAdd(total.NumTurns, more.NumTurns));
  total.Usage += more.Usage;
}

class SpawnLoop {
 public:
  explicit SpawnLoop(AgentCall& call) : call_(call), request_(call.Request) {}

  AgentResult Run() {
    for (;;) {
      Spawned spawned = SpawnOnce(call_, resume_);
      // The quota goes first, because the kill that follows the signal may leave an error or an
      // exit code of its own.
      if (spawned.Quota) return QuotaAbort(std::move(spawned));
      if (spawned.Err) return SpawnFailure(*spawned.Err);
      if (!backend_.IsRateLimitError(spawned.Stdout, spawned.Stderr, spawned.ExitCode)) {
        return Complete(std::move(spawned));
      }
      // Under a rotation the caller hears of the limit at once, except that an RPC-driven backend
      // first gets one retry. Without a rotation the pauses come at `retries_` 0, 1 and 2, so a
      // fourth rate-limited start is the last.
      if (request_.RotationManaged && !backend_.DrivenOverRPC()) return RateLimited(std::move(spawned));
      if (retries_ == (request_.RotationManaged ? 1 : kBackOffSchedule.size())) {
        call_.Log().Error("agent CLI rate-limited repeatedly, giving up",
                          {{"label", backend_.Label()}, {"attempts", retries_}});
        return Complete(std::move(spawned));
      }
      if (!BackOff()) return call_.ErrorResult(call_.Ctx.Err().Message());
      PrepareRetry(std::move(spawned));
    }
  }

 private:
  AgentResult Parse(std::string output) const {
    AgentResult result = backend_.ParseOutput(std::move(output), request_.SessionID);
    if (result.SessionID.empty()) result.SessionID = request_.NewSessionID;
    // What a session that was retried has cost stays spent, however it ends.
    AddUsage(result, carried_);
    return result;
  }

  AgentResult QuotaAbort(Spawned spawned) const {
    const std::optional<Time> reset_at = spawned.Quota->ResetAt;
    call_.Log().Warn("agent CLI reports an exhausted quota — aborting the spawn",
                     {{"label", backend_.Label()}, {"reset_at", reset_at ? FormatRFC3339(*reset_at) : ""}});
    AgentResult result = Parse(std::move(spawned.Stdout));
    result.ExitCode = -1;
    result.Subtype = kSubtypeQuotaExhausted;
    result.ResetAt = reset_at;
    result.Error = backend_.Label() + " quota exhausted";
    return result;
  }

  AgentResult RateLimited(Spawned spawned) const {
    AgentResult result = Parse(std::move(spawned.Stdout));
    result.ExitCode = -1;
    result.Subtype = kSubtypeRateLimited;
    if (result.Error.empty()) result.Error = backend_.Label() + " rate limited";
    return result;
  }

  AgentResult SpawnFailure(const Error& error) const {
    if (error.Is(kErrDeadlineExceeded)) {
      return call_.ErrorResult(
          fmt::format("{} CLI timed out after {}m", backend_.Label(), request_.TimeoutMinutes));
    }
    if (!proc::IsNotFound(error)) return call_.ErrorResult(error.Message());
    const std::string message = backend_.NotInstalledMessage();
    call_.Log().Error(message);
    return call_.ErrorResult(message);
  }

  AgentResult Complete(Spawned spawned) const {
    EmitErrorLines(spawned.Stderr);
    AgentResult result = Parse(std::move(spawned.Stdout));
    // Exit code 0 with an error in the result becomes -1, so that it counts as a failure. A code
    // other than 0 stays as it is.
    result.ExitCode = spawned.ExitCode == 0 && !result.Error.empty() ? -1 : spawned.ExitCode;
    // A program that explains its failure only on standard error, or in a result that it calls a success,
    // must not be reported by its exit code alone.
    if (result.ExitCode != 0 && result.Error.empty() && result.Errors.empty()) {
      result.Error = UnexplainedFailure(result, spawned.Stderr);
    }
    // `started_` is taken once, before the first start, so the time passed here predates the
    // retries too.
    AuditMCP(call_, result, started_);
    return result;
  }

  void EmitErrorLines(std::string_view text) const {
    while (!text.empty() && !call_.Ctx.Done()) {
      const auto [line, rest, found] = Cut(text, "\n");
      if (!IsBlank(line)) call_.EmitLine(proc::kStderr, ShownErrorLine(line));
      text = rest;
    }
  }

  // False when the caller's context ends first.
  bool BackOff() {
    // Run checks the limit first, which keeps the index within the schedule. The increment makes
    // the reported attempt count from 1. The first pause is 30 s plus a jitter below 10 s, and a
    // rotation with a MaxWait of 20 s cuts it to 20 s.
    Duration delay = kBackOffSchedule.at(retries_++) + Duration(crypto::RandomBelow(kBackOffJitter.count()));
    if (request_.RotationManaged) delay = std::min(delay, RotationConfigFromEnv().MaxWait);

    call_.Log().Warn("agent CLI 429 — backing off", {{"label", backend_.Label()},
                                                     {"attempt", retries_},
                                                     {"max", kBackOffSchedule.size()},
                                                     {"sleep_s", delay / 1s}});
    call_.Emit("rate_limit_backoff", {{"vendor", backend_.Vendor()},
                                      {"attempt", retries_},
                                      {"max_attempts", kBackOffSchedule.size()},
                                      {"sleep_seconds", std::nearbyint(Seconds(delay) * 10) / 10}});
    return Sleep(call_.Ctx, delay);
  }

  // An RPC-driven backend continues its session with a new prompt. Another one gets a fresh
  // session id if it had a preset one, and a call that resumes a given session is repeated
  // unchanged.
  void PrepareRetry(Spawned spawned) {
    if (backend_.DrivenOverRPC()) {
      // ParseOutput is called directly, since Parse would add `carried_` to itself and count
      // earlier spending twice.
      AddUsage(carried_, backend_.ParseOutput(std::move(spawned.Stdout), request_.SessionID));
      resume_ = true;
      request_.Prompt = "Continue the task from where you stopped.";
    } else if (request_.SessionID.empty() && !request_.NewSessionID.empty()) {
      RenewSessionID();
    }
  }

  // The failed start has used up the preset one.
  void RenewSessionID() {
    request_.NewSessionID = crypto::NewUuid();
    if (request_.RunID == 0) return;
    const auto stored =
        call_.Worker.Pool.Exec(call_.Ctx, "UPDATE task_runs SET session_id = $1 WHERE id = $2",
                               request_.NewSessionID, request_.RunID);
    // A failed update is only logged, and the retry goes ahead under the new id.
    if (!stored) {
      call_.Log().Warn("could not record the retry's session id",
                       {{"run", request_.RunID}, {"err", stored.error()}});
    }
  }

  // `request_` is the request inside `call_`, so a change made through it reaches SpawnOnce. Keep
  // these two first: members are initialised in this order, and those below read them.
  const AgentCall& call_;
  AgentInvocation& request_;
  const vendors::Backend& backend_ = call_.Backend();
  const Time started_ = call_.Ctx.Now();
  bool resume_ = !request_.SessionID.empty();
  size_t retries_ = 0;
  AgentResult carried_;  // Only its cost, turns and tokens.
};

}  // namespace

AgentResult RunSpawnLoop(AgentCall& call) { return SpawnLoop(call).Run(); }

}  // namespace qv::runner
