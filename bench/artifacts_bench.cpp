// Links: api platform_testing

// The save route over loopback for a small artifact in a result folder beside 20 unchanged files of 5 MB,
// which each save mirrors, beside openssl hashing the same files. It needs the server at
// QUORVANTELISK_TEST_DATABASE_URL.

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "api/artifacts/routes.h"
#include "artifacts/folders/unchanged.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/path.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "platform/proc/proc.h"
#include "runner/core/paths.h"
#include "support/api_client.h"
#include "support/database.h"
#include "support/temp_dir.h"

namespace qv::api::artifacts {
namespace {

namespace folders = qv::artifacts::folders;

constexpr int kFiles = 20;
constexpr size_t kFileSize = 5 << 20;

// The task's result folder, and the files' paths.
std::vector<std::string> FillResultFolder(std::string_view task_key) {
  const std::string folder = runner::ResultFolder(task_key);
  if (!os::MkdirAll(folder)) return {};
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(path::Join(folder, fmt::format("part-{:02}.bin", i)));
    if (!os::WriteFile(files.back(), crypto::RandomBytes(kFileSize))) return {};
  }
  return files;
}

void SaveUnchangedFolder(benchmark::State& state) {
  const test::TempDir blobs;
  const test::ScopedConfig config({{"ARTIFACT_DIR", blobs.Path()}});
  const test::Database db;
  db.InsertTask({{"task_key", "BENCH-1"}});
  const std::vector<std::string> files = FillResultFolder("BENCH-1");
  if (files.empty()) return state.SkipWithError("could not write the result folder");
  // An agent's files are there a while before it saves; one changed just before its read is read again.
  std::this_thread::sleep_for(folders::kRacyWindow + 500ms);
  const std::string body =
      json::Encode(json::Object{{"path", "summary.md"}, {"content_base64", Base64Encode("# Summary\n")}});
  Router router;
  Register(router, {.Pool = &db.Pool()});
  const test::ApiClient api(router);
  if (api.Post("/internal/tasks/BENCH-1/artifacts/save", body).Status != 200) {
    return state.SkipWithError("the first save failed");
  }
  if (db.Count("artifacts") != kFiles + 1) return state.SkipWithError("the folder was not filed");
  for (auto _ : state) {
    const test::ApiResponse answer = api.Post("/internal/tasks/BENCH-1/artifacts/save", body);
    if (answer.Status != 200 || answer.JSON()["created"] != false)
      state.SkipWithError("a save changed something");
  }
  state.SetBytesProcessed(state.iterations() * kFiles * int64_t{kFileSize});
}
BENCHMARK(SaveUnchangedFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The yardstick: the save should take at most a fifth of the time that hashing the files takes.
void OpensslDigest(benchmark::State& state) {
  const std::optional<std::string> openssl = proc::LookPath("openssl");
  if (!openssl) return state.SkipWithError("openssl is not installed");
  const test::ScopedConfig config;
  const std::vector<std::string> files = FillResultFolder("BENCH-1");
  if (files.empty()) return state.SkipWithError("could not write the result folder");
  proc::Argv argv = {*openssl, "dgst", "-sha256"};
  argv.insert(argv.end(), files.begin(), files.end());
  for (auto _ : state) {
    const auto run = proc::Run(Context::Background(), argv);
    if (!run || run->ExitCode != 0) {
      state.SkipWithError(run ? run->Stderr.c_str() : run.error().Message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFiles * int64_t{kFileSize});
}
BENCHMARK(OpensslDigest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace qv::api::artifacts
