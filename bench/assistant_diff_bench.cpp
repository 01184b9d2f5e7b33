// Links: api platform_testing

// The diff route of the agent's tools over loopback, for a worktree whose diff is 50 MB while 200 secrets are
// registered, beside `git diff --stat` and `git diff` of the same worktree. It needs the server at
// QUORVANTELISK_TEST_DATABASE_URL.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "api/assistanttools/routes.h"
#include "base/crypto.h"
#include "base/path.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "platform/proc/proc.h"
#include "support/api_client.h"
#include "support/database.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "vault/redactor.h"

namespace qv::api::assistanttools {
namespace {

constexpr int kFiles = 50;
constexpr size_t kLinesPerFile = 18'000;  // Some 58 bytes a line: 1 MB a file.

// A worktree of the task on a branch whose uncommitted changes make a diff of some 50 MB, and the 200 secrets
// that its lines now and then hold.
struct Sample {
  test::TempDir Root;
  std::string Worktree;
  std::vector<std::string> Secrets;

  Sample() {
    for (int i = 0; i < 200; ++i) Secrets.push_back(crypto::RandomToken(12 + i % 30));
    Worktree = path::Join(Root.Mkdir("worktrees"), "BENCH-1");
    test::GitRepo repo = test::GitRepo::Init(Worktree);
    repo.Commit({{"README.md", "# Bench\n"}});
    repo.Git({"branch", "-M", "main"});
    repo.Git({"checkout", "-q", "-b", "agent/bench-1"});
    for (int file = 0; file < kFiles; ++file) {
      std::string text;
      for (size_t line = 0; line < kLinesPerFile; ++line) {
        text += fmt::format("line {:06} of file {:02}: {}\n", line, file,
                            line % 1000 == 0 ? Secrets[(file * 12 + line / 1000) % 200]
                                             : crypto::Md5Hex(std::to_string(line)));
      }
      repo.Write(fmt::format("data/file-{:02}.txt", file), text);
    }
    repo.Git({"add", "-A"});
  }
};

Sample& Shared() {
  static Sample sample;
  return sample;
}

void TaskDiff(benchmark::State& state) {
  Sample& sample = Shared();
  const test::ScopedConfig config({{"WORKTREE_DIR", path::Dir(sample.Worktree)}});
  vault::Register(sample.Secrets);
  const test::Database db;
  db.InsertTask(
      {{"repo_id", db.InsertRepo({{"name", "bench"}, {"default_branch", "main"}})}, {"task_key", "BENCH-1"}});
  Router router;
  Register(router, {.Pool = &db.Pool()});
  const test::ApiClient api(router);
  const json::Value first = api.Get("/internal/tasks/BENCH-1/diff").JSON();
  if (first["source"].String() != "worktree" || !first["truncated"].Bool()) {
    return state.SkipWithError("the diff did not come from the worktree, or was not cut");
  }
  for (auto _ : state) benchmark::DoNotOptimize(api.Get("/internal/tasks/BENCH-1/diff"));
}
BENCHMARK(TaskDiff)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The yardstick: git alone, as the route runs it.
void PlainGit(benchmark::State& state) {
  Sample& sample = Shared();
  const auto git = [&](proc::Argv args) {
    args.insert(args.begin(), "git");
    const auto run = proc::Run(Context::Background(), args, {.WorkDir = sample.Worktree});
    return run && run->ExitCode == 0 ? run->Stdout.size() : size_t{0};
  };
  if (const size_t size = git({"diff", "main"}); size < 50'000'000) {
    return state.SkipWithError(fmt::format("the diff has {} bytes, not 50 MB", size).c_str());
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(git({"diff", "--stat", "main"}));
    benchmark::DoNotOptimize(git({"diff", "main"}));
  }
}
BENCHMARK(PlainGit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace qv::api::assistanttools
