// Links: platform

// An image watch that waits: the built worker, watching a folder of screenshots that are all there already.
// Linux only.

#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "os/fs.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/worker.h"

namespace qv {
namespace {

using test::Must;

constexpr int kScreenshots = 5000;

// User and system time of the process and of its ended children, in steps of 10 ms.
double ProcessorSeconds(const test::Worker& worker) {
  const std::string stat = Must(os::ReadFile(fmt::format("/proc/{}/stat", worker.Process().ID())));
  const auto fields = Fields(Cut(stat, ") ").After);
  double ticks = 0;
  for (size_t i = 11; i <= 14; ++i) ticks += ParseDouble(fields.at(i)).value();
  return ticks / 100;
}

// The folder is listed four times a second whatever its files hold, so they are small.
void IdleWatch(benchmark::State& state) {
  const test::Worker worker({.WithPresets = true});
  worker.AwaitLog("skills registered");
  const test::TempDir shots;
  for (int i = 0; i < kScreenshots; ++i)
    shots.Write(fmt::format("Screenshot {:04}.png", i), std::string(4096, 'p'));

  const test::Database& db = worker.DB();
  const int64_t skill = db.Get("SELECT id FROM skills WHERE name = 'image2text'");
  const int64_t task = db.InsertTask({{"task_key", "IMG-1"},
                                      {"task_type", "skill"},
                                      {"skill_id", skill},
                                      {"skill_params", json::Object{{"folder", shots.Path()}}},
                                      {"status", "queued"}});
  db.Exec(R"(INSERT INTO pgqueuer (priority, status, entrypoint, payload)
             VALUES (0, 'queued', 'quorvantelisk-tasks', convert_to($1, 'UTF8')))",
          json::Object{{"taskId", task}});
  if (!test::Eventually([&] { return db.Count("tasks WHERE id = $1 AND status = 'test'", task) == 1; })) {
    state.SkipWithError("the watch's task did not become idle");
    return;
  }
  worker.AwaitLog("image2text started");
  std::this_thread::sleep_for(2s);

  for (auto _ : state) {
    const double before = ProcessorSeconds(worker);
    const Instant start = Clock::System().Steady();
    std::this_thread::sleep_for(30s);
    const double seconds = Seconds(Clock::System().Steady() - start);
    state.counters["core_percent"] = (ProcessorSeconds(worker) - before) / seconds * 100;
  }
  const json::Value watch = worker.Api().WithoutToken().Get("/internal/tasks/IMG-1/image-watch").JSON();
  if (watch["active"] != true || watch["count"] != 0) state.SkipWithError("the watch was not idle");
}
BENCHMARK(IdleWatch)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qv
