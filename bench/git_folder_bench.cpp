// Links: gitops_testing

// The note of a task worktree's git folders before its agent starts, which the agent waits for, alone and
// while tasks of other repositories note theirs.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "base/thread_group.h"
#include "gitops/git_folder.h"
#include "gitops/testing.h"
#include "support/git_repo.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::gitops {
namespace {

using test::GitRepo;
using test::Must;

constexpr int kTasksBefore = 36;
constexpr int kRepositories = 4;

// A hosted repository of 200 files, mirrored, after a few dozen tasks whose branches and loose objects
// stay in the mirror, and the worktree of the next task.
class TaskRepository {
 public:
  explicit TaskRepository(std::string name) : name_(std::move(name)) {
    for (int i = 0; i < kTasksBefore; ++i) {
      const std::string key = fmt::format("AB-{}", i);
      GitRepo(Start(key)).Commit({{"src/p0/f0.py", fmt::format("# Task {}.\n", i)}});
      ops_.RemoveTaskWorktree(Context::Background(), name_, key);
    }
    worktree_ = Start(fmt::format("AB-{}", kTasksBefore));
  }

  // A watch as the run of an agent begins it, its record kept unless `kept` is false.
  GitFolderWatch Begin(bool kept = true) const {
    const std::vector<std::string> checkouts{worktree_};
    return GitFolderWatch::Begin(
        Context::Background(), checkouts,
        kept ? KeepRecord{dir_.Path("records"), fmt::format("AB-{}", kTasksBefore)} : KeepRecord{});
  }

 private:
  std::string Start(const std::string& key) const {
    const CheckoutRequest request{key, std::string(kFlowBranch), "main"};
    return Must(ops_.SetupTaskWorktree(Context::Background(), {name_, origin_.Path()}, request)).Path;
  }

  std::string name_;
  test::TempDir dir_;
  const GitRepo origin_ = GitRepo::CreateServiceRemote(200);
  const Ops ops_ = test::GitOps(dir_.Path());
  std::string worktree_;
};

// Whether the watches kept what they were to keep and found nothing to undo, as a run's end does. Untimed.
bool Undone(benchmark::State& state, std::vector<std::optional<GitFolderWatch>>& watches) {
  state.PauseTiming();
  bool clean = true;
  for (std::optional<GitFolderWatch>& watch : watches) {
    clean = clean && !watch->KeepError() && watch->Undo().empty();
    watch.reset();
  }
  state.ResumeTiming();
  return clean;
}

// With `kept`, the record is written and synced, as before an agent starts; else only the folders are read.
void BeginOfATaskWorktree(benchmark::State& state, bool kept) {
  const TaskRepository repository("app");
  std::vector<std::optional<GitFolderWatch>> watches(1);
  for (auto _ : state) {
    watches[0] = repository.Begin(kept);
    if (!Undone(state, watches)) return state.SkipWithError("the watch was not clean");
  }
}

// Tasks of four repositories begin their watches at once, as concurrent tasks do.
void BeginsOfFourRepositoriesAtOnce(benchmark::State& state) {
  std::vector<std::unique_ptr<TaskRepository>> repositories;
  for (int i = 0; i < kRepositories; ++i)
    repositories.push_back(std::make_unique<TaskRepository>(fmt::format("app{}", i)));
  std::vector<std::optional<GitFolderWatch>> watches(kRepositories);
  for (auto _ : state) {
    RunBeside(kRepositories, [&](size_t i) { watches[i] = repositories[i]->Begin(); });
    if (!Undone(state, watches)) return state.SkipWithError("a watch was not clean");
  }
}

void Measured(benchmark::internal::Benchmark* list) {
  list->UseRealTime()->MinTime(2)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BeginOfATaskWorktree, kept, true)->Apply(Measured);
BENCHMARK_CAPTURE(BeginOfATaskWorktree, read_only, false)->Apply(Measured);
BENCHMARK(BeginsOfFourRepositoriesAtOnce)->Apply(Measured);

}  // namespace
}  // namespace qv::gitops
