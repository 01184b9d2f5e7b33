// Links: gates_testing

// The preflight of a change of 2,000 files, against one `git diff -U0` of the same range: the least that
// reading the branch's added lines costs.

#include <string>

#include <benchmark/benchmark.h>

#include "gates/preflight/preflight.h"
#include "platform/config/testing.h"
#include "platform/proc/proc.h"
#include "support/git_repo.h"

namespace qv::preflight {
namespace {

constexpr int kFiles = 2000;

// A repository whose branch "task" adds 2,000 source files of 30 lines each over "main", on "origin" too.
const test::GitRepo& Change() {
  static const test::GitRepo repo = [] {
    test::GitRepo made = test::GitRepo::Create();
    made.AddRemote();
    made.Git({"checkout", "-q", "-b", "task"});
    for (int i = 0; i < kFiles; ++i) {
      std::string text;
      for (int line = 0; line < 30; ++line) text += fmt::format("int value_{}_{} = {};\n", i, line, line * i);
      made.Write(fmt::format("src/dir{:02}/file{:04}.c", i % 40, i), text);
    }
    made.Commit({}, "two thousand files");
    return made;
  }();
  return repo;
}

void Preflight2000Files(benchmark::State& state) {
  test::ScopedConfig config;
  const Context ctx = Context::Background();
  const test::GitRepo& repo = Change();
  for (auto _ : state) {
    const runner::Preflight result = RunPreflight(ctx, repo.Path(), "main", std::nullopt, true);
    if (result.FilesChanged.size() != kFiles || !result.OK)
      return state.SkipWithError("unexpected preflight");
  }
}

void GitDiffU0(benchmark::State& state) {
  const Context ctx = Context::Background();
  const test::GitRepo& repo = Change();
  for (auto _ : state) {
    Result<proc::Output> diff =
        proc::Run(ctx, {"git", "-c", "core.quotePath=false", "diff", "-U0", "origin/main...HEAD"},
                  {.WorkDir = repo.Path()});
    if (!diff || diff->ExitCode != 0 || diff->Stdout.empty()) return state.SkipWithError("git diff failed");
  }
}

void Measured(benchmark::internal::Benchmark* list) {
  list->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);
}

BENCHMARK(Preflight2000Files)->Apply(Measured);
BENCHMARK(GitDiffU0)->Apply(Measured);

}  // namespace
}  // namespace qv::preflight
