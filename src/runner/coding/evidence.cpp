/*
 * Gathers facts about a task before an agent runs, and can fail the task on them. Two threads
 * start at construction, one building the repository map and one running the reality gate, which
 * can wait for that map. Their results are logged and emitted when the run collects them, not when
 * the threads finish. The score is then stored and held against the operator's threshold, and
 * memory recall is bounded by a setting read together with that threshold.
 */
#include "runner/coding/evidence.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "platform/db/db.h"
#include "platform/settings/store.h"

namespace qv::runner::coding {
namespace {

constexpr size_t kWarningsInReason = 3;
constexpr size_t kWarningsInEvent = 5;

std::string Shown(const json::Value& value) {
  if (value.IsNull()) return "None";
  return value.IsString() ? value.String() : json::Encode(value);
}

json::Value ListOrEmpty(const json::Value& value) {
  return value.IsNull() ? json::Value(json::Array()) : value;
}

// The min matters: resizing to the bare limit would pad a short list with empty strings. A limit
// of 3 cuts seven warnings to three and leaves two as they are.
std::vector<std::string> FirstWarnings(const RealitySignal& reality, size_t limit) {
  std::vector<std::string> warnings = Transform(reality.Signal["warnings"].Items(), Shown);
  warnings.resize(std::min(warnings.size(), limit));
  return warnings;
}

// Built without a logger: for a new worktree this runs inside its set-up, and RepoMap logs the map.
repomap::Map BuildRepoMap(const CodingRun& run, const Context& ctx, std::string_view worktree) {
  return repomap::Build(worktree,
                        {.MaxChars = settings::GetInt(ctx, &run.Worker.Pool, "repo_map_max_chars", 0)});
}

// The map comes as a shared_future held by value, so the lambda waits for it only if the gate asks
// for the text. If building the map threw, the exception comes out of that get too.
RealitySignal AskRealityGate(const CodingRun& run, const Context& ctx, const std::string& worktree,
                             const std::string& branch, std::shared_future<repomap::Map> map) {
  return run.Seam.Reality->RunRealityGate(ctx, run.Worker,
                                          {.RepoID = run.Repo.ID,
                                           .WorktreePath = worktree,
                                           .RepoMapText = [map] { return map.get().Text; },
                                           .TaskKey = run.Task.TaskKey,
                                           .Title = run.Task.Title,
                                           .Description = run.Task.Description,
                                           .Acceptance = run.Task.Acceptance,
                                           .BranchName = branch,
                                           .GiteaURL = run.Repo.GiteaURL,
                                           .GiteaOwner = run.Repo.GiteaOwner,
                                           .GiteaRepo = run.Repo.GiteaRepo,
                                           .GiteaToken = run.Repo.GiteaToken,
                                           .Provider = run.Repo.Provider,
                                           .CloneURL = run.Repo.CloneURL});
}

}  // namespace

// This depends on the member order in the header: scope_ must exist before the threads use it, and
// map_ before it is passed to the gate. worktree is moved only in the last initializer, after the
// others have copied it. std::cref hands the threads run and scope_ themselves, so run must
// outlive this object.
EarlyEvidence::EarlyEvidence(const CodingRun& run, std::string worktree, std::string branch)
    : run_(run),
      worktree_(worktree),
      scope_(run.Ctx.WithCancel()),
      map_(std::async(std::launch::async, BuildRepoMap, std::cref(run), std::cref(scope_), worktree).share()),
      reality_(std::async(std::launch::async, AskRealityGate, std::cref(run), std::cref(scope_),
                          std::move(worktree), std::move(branch), map_)) {}

// What the run never came to read is stopped before it is waited for.
EarlyEvidence::~EarlyEvidence() { scope_.Cancel(); }

std::string EarlyEvidence::RepoMap() {
  const repomap::Map& map = map_.get();
  run_.Worker.Log.Info(
      "repo_map built",
      {{"path", worktree_}, {"files", map.Files}, {"symbols", map.Symbols}, {"chars", map.Chars}});
  run_.Emit(
      "repo_map_built",
      {{"files", map.Files}, {"symbols", map.Symbols}, {"chars", map.Chars}, {"truncated", map.Truncated}});
  run_.Log.Print("\n[repo_map] {} files, {} symbols, {} chars\n", map.Files, map.Symbols, map.Chars);
  return map.Text;
}

// A std::future gives its result once, so call this a single time. RepoMap could read its
// shared_future again, but would repeat its event and log lines.
RealitySignal EarlyEvidence::Reality() {
  RealitySignal reality = reality_.get();
  const json::Object& signal = reality.Signal;
  run_.Emit("reality_signal", {{"score", signal["score"]},
                               {"confidence", signal["confidence"]},
                               {"warnings", ListOrEmpty(signal["warnings"])},
                               {"degraded_sources", ListOrEmpty(signal["degraded_sources"])},
                               {"evidence", ListOrEmpty(signal["evidence"])}});
  run_.Log.Print("\n[reality_gate] score={} confidence={} warnings={}\n", Shown(signal["score"]),
                 Shown(signal["confidence"]), signal["warnings"].Items().size());
  return reality;
}

// A recall limit of -5 becomes 0. The threshold is passed on as it is, since AbstainBelowThreshold
// takes zero and below as off.
EvidenceSettings ReadEvidenceSettings(const Context& ctx, const CodingRun& run) {
  const settings::Values values =
      settings::GetMany(ctx, &run.Worker.Pool, {"reality_abstain_threshold", "memory_pushed_recall_limit"});
  return {.AbstainThreshold = values.Int("reality_abstain_threshold", 0),
          .RecallLimit = std::max<int64_t>(values.Int("memory_pushed_recall_limit", 2), 0)};
}

bool AbstainBelowThreshold(const CodingRun& run, TaskCheckout& checkout, const RealitySignal& reality,
                           const EvidenceSettings& settings) {
  // Without a numeric score nothing is stored and the run goes on.
  if (!reality.Signal["score"].IsNumber()) return false;
  const int64_t score = reality.Signal["score"].Int();
  db::Pool& pool = run.Worker.Pool;
  // Stored before the threshold is looked at, so the score is recorded even when abstaining is
  // off. A failed write is ignored and does not change the decision.
  pool.Exec(run.Ctx, "UPDATE tasks SET reality_score = $1 WHERE id = $2", score, run.Task.ID).Ignore();
  const int64_t threshold = settings.AbstainThreshold;
  // With a threshold of 40, a score of 40 goes on and 39 abstains.
  if (threshold <= 0 || score >= threshold) return false;

  std::string reason = fmt::format("reality score {}/100 below abstain threshold {}", score, threshold);
  if (const auto warnings = FirstWarnings(reality, kWarningsInReason); !warnings.empty()) {
    reason += ": " + Join(warnings, "; ");
  }
  pool.Exec(run.Ctx, "UPDATE tasks SET abstain_reason = $1 WHERE id = $2", reason, run.Task.ID).Ignore();
  run.Emit("reality_abstain", {{"score", score},
                               {"threshold", threshold},
                               {"reason", reason},
                               {"warnings", FirstWarnings(reality, kWarningsInEvent)}});
  // When SetTerminalStatus answers false, the log line and the notification are skipped, but the
  // answer is still true, as for any score below the threshold.
  if (!SetTerminalStatus(run, checkout, /*success=*/false)) return true;
  run.Log.Print("\n[abstain] {} — task failed, no agent run\n", reason);
  run.Worker.Notify.Text(
      run.Ctx,
      fmt::format("🛑 *{}* abstained\n{}\nProvide evidence or lower `reality_abstain_threshold`, then retry.",
                  run.Task.TaskKey, reason));
  return true;
}

Candidates RecallMemory(const CodingRun& run, const taskscope::Scope& scope,
                        const EvidenceSettings& settings) {
  // The task's key, title and description together form the query; the scope's readable ids and
  // the recall limit go along with it.
  const std::string query = fmt::format("{} {}\n{}", run.Task.TaskKey, run.Task.Title, run.Task.Description);
  return run.Seam.Context->ContextCandidates(run.Ctx, run.Worker, run.Repo.ID, scope.ReadableIDs(), query,
                                             settings.RecallLimit);
}

}  // namespace qv::runner::coding
