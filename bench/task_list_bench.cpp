// Links: api

// The task list over loopback HTTP, among 10,000 tasks with 30,000 runs. It needs the server at
// QUORVANTELISK_TEST_DATABASE_URL.

#include <string_view>

#include <benchmark/benchmark.h>

#include "api/tasks/routes.h"
#include "support/api_client.h"
#include "support/database.h"

namespace qv::api::tasks {
namespace {

void Populate(const test::Database& db) {
  // The tasks below name their repositories as 1 + n % 20, which relies on a fresh database
  // numbering these from 1 to 20.
  for (int repo = 0; repo < 20; ++repo) db.InsertRepo();
  // Status goes by n % 3 and repository by n % 20, so a pair recurs every 60 tasks: failed in
  // repository 7 is n = 26, 86 and so on, 167 in all. ANALYZE gives the planner statistics on the
  // new rows.
  db.Exec(R"(
      INSERT INTO tasks (repo_id, task_key, title, description, status)
      SELECT 1 + n % 20, 'AB-' || n, 'Task number ' || n, repeat('What is to be done. ', 40),
             (ARRAY['done', 'test', 'failed'])[1 + n % 3]
      FROM generate_series(1, 10000) n;
      INSERT INTO task_runs (task_id, attempt, status, error_log)
      SELECT id, attempt, 'failed', repeat('It went wrong. ', 40) FROM tasks, generate_series(1, 3) attempt;
      ANALYZE)");
}

void TaskList(benchmark::State& state, std::string_view target) {
  const test::Database db;
  Populate(db);
  Router router;
  Register(router, {.Pool = &db.Pool()});
  const test::ApiClient api(router);
  // Asked once before the timing, since the loop does not look at its answers.
  if (api.Get(target).JSON()["count"].Int() < 50) return state.SkipWithError("the page is not full");
  for (auto _ : state) benchmark::DoNotOptimize(api.Get(target));
}

void Measured(benchmark::internal::Benchmark* list) {
  list->UseRealTime()->Iterations(200)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(TaskList, first_page, "/internal/tasks")->Apply(Measured);
BENCHMARK_CAPTURE(TaskList, filtered, "/internal/tasks?status=failed&repo_id=7")->Apply(Measured);
// Offset 9,500 plus 500 ends exactly at the 10,000th task, so fewer rows in Populate would shorten
// this page.
BENCHMARK_CAPTURE(TaskList, last_500, "/internal/tasks?limit=500&offset=9500")->Apply(Measured);

}  // namespace
}  // namespace qv::api::tasks
