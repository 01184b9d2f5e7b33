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

int64_t Setting(const CodingRun& run, std::string_view key, int64_t fallback) {
  return settings::GetInt(run.Ctx, &run.Worker.Pool, key, fallback);
}

std::string Shown(const json::Value& value) {
  if (value.IsNull()) return "None";
  return value.IsString() ? value.String() : json::Encode(value);
}

json::Value ListOrEmpty(const json::Value& value) {
  return value.IsNull() ? json::Value(json::Array()) : value;
}

std::vector<std::string> FirstWarnings(const RealitySignal& reality, size_t limit) {
  std::vector<std::string> warnings = Transform(reality.Signal["warnings"].Items(), Shown);
  warnings.resize(std::min(warnings.size(), limit));
  return warnings;
}

}  // namespace

RepoMapBuild::RepoMapBuild(const CodingRun& run, std::string worktree)
    : run_(run), builder_([this, worktree = std::move(worktree)] {
        try {
          map_ = repomap::Build(worktree,
                                {.MaxChars = Setting(run_, "repo_map_max_chars", 0), .Log = run_.Worker.Log});
        } catch (...) {
          failure_ = std::current_exception();
        }
      }) {}

const std::string& RepoMapBuild::Text() {
  std::call_once(reported_, [this] {
    builder_.join();
    if (failure_) return;
    run_.Emit("repo_map_built", {{"files", map_.Files},
                                 {"symbols", map_.Symbols},
                                 {"chars", map_.Chars},
                                 {"truncated", map_.Truncated}});
    run_.Log.Print("\n[repo_map] {} files, {} symbols, {} chars\n", map_.Files, map_.Symbols, map_.Chars);
  });
  if (failure_) std::rethrow_exception(failure_);
  return map_.Text;
}

RealitySignal RunRealityGate(const CodingRun& run, const TaskCheckout& checkout, RepoMapBuild& repo_map) {
  RealitySignal reality =
      run.Seam.Reality->RunRealityGate(run.Ctx, run.Worker,
                                       {.RepoID = run.Repo.ID,
                                        .WorktreePath = checkout.Path(),
                                        .RepoMapText = [&repo_map] { return repo_map.Text(); },
                                        .TaskKey = run.Task.TaskKey,
                                        .Title = run.Task.Title,
                                        .Description = run.Task.Description,
                                        .Acceptance = run.Task.Acceptance,
                                        .BranchName = checkout.Branch(),
                                        .GiteaURL = run.Repo.GiteaURL,
                                        .GiteaOwner = run.Repo.GiteaOwner,
                                        .GiteaRepo = run.Repo.GiteaRepo,
                                        .GiteaToken = run.Repo.GiteaToken,
                                        .Provider = run.Repo.Provider,
                                        .CloneURL = run.Repo.CloneURL});
  // The map is recorded first, also when the gate did not wait for it.
  repo_map.Text();
  const json::Object& signal = reality.Signal;
  run.Emit("reality_signal", {{"score", signal["score"]},
                              {"confidence", signal["confidence"]},
                              {"warnings", ListOrEmpty(signal["warnings"])},
                              {"degraded_sources", ListOrEmpty(signal["degraded_sources"])},
                              {"evidence", ListOrEmpty(signal["evidence"])}});
  run.Log.Print("\n[reality_gate] score={} confidence={} warnings={}\n", Shown(signal["score"]),
                Shown(signal["confidence"]), signal["warnings"].Items().size());
  return reality;
}

bool AbstainBelowThreshold(const CodingRun& run, TaskCheckout& checkout, const RealitySignal& reality) {
  if (!reality.Signal["score"].IsNumber()) return false;
  const int64_t score = reality.Signal["score"].Int();
  db::Pool& pool = run.Worker.Pool;
  pool.Exec(run.Ctx, "UPDATE tasks SET reality_score = $1 WHERE id = $2", score, run.Task.ID).Ignore();
  const int64_t threshold = Setting(run, "reality_abstain_threshold", 0);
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
  if (!SetTerminalStatus(run, checkout, /*success=*/false)) return true;
  run.Log.Print("\n[abstain] {} — task failed, no agent run\n", reason);
  run.Worker.Notify.Text(
      run.Ctx,
      fmt::format("🛑 *{}* abstained\n{}\nProvide evidence or lower `reality_abstain_threshold`, then retry.",
                  run.Task.TaskKey, reason));
  return true;
}

Candidates RecallMemory(const CodingRun& run, const taskscope::Scope& scope) {
  const std::string query = fmt::format("{} {}\n{}", run.Task.TaskKey, run.Task.Title, run.Task.Description);
  const int64_t limit = std::max<int64_t>(Setting(run, "memory_pushed_recall_limit", 2), 0);
  return run.Seam.Context->ContextCandidates(run.Ctx, run.Worker, run.Repo.ID, scope.ReadableIDs(), query,
                                             limit);
}

}  // namespace qv::runner::coding
