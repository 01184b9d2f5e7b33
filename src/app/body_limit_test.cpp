/*
 * Sends each listed route a body slightly over its limit and checks both the answer and that
 * nothing was changed. Everything takes a fingerprint of the database and the state root before
 * and after each request, and the two must be equal. The setup stores the rows that many paths
 * refer to and wires in the indexer, the scheduler and the crew relay, so that their routes can be
 * served too. A new route that reads a body belongs in the table with its own limit.
 */
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "app/messaging.h"
#include "app/routes.h"
#include "app/worker.h"
#include "knowledge/corpus/jobs.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "scheduler/scheduler.h"
#include "skills/providers/providers.h"
#include "support/database.h"

namespace qv::app {
namespace {

using BodyLimitTest = test::RouteTest;

// Every row of every table, and every file of the state root, to tell whether a request changed anything.
std::map<std::string, std::string> Everything(const test::Database& db, const std::string& root) {
  // The "table " and "file " prefixes keep a table and a file of the same name apart, and a failed
  // comparison shows which one changed.
  std::map<std::string, std::string> seen;
  for (const std::string& table : db.All<std::string>(
           "SELECT tablename::text FROM pg_tables WHERE schemaname = current_schema() ORDER BY 1")) {
    // Rows are hashed as sorted text, so their physical order does not matter. string_agg gives
    // NULL for an empty table, which coalesce turns into an empty string.
    seen["table " + table] = db.Get<std::string>(fmt::format(
        R"(SELECT coalesce(md5(string_agg(t::text, E'\n' ORDER BY t::text)), '') FROM "{}" t)", table));
  }
  test::Must(os::Walk(root, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
    // A directory is kept with empty content, so one that is merely created still shows as a new
    // key.
    seen["file " + entry.Relative] = entry.IsRegular() ? os::ReadFile(entry.Path).value_or("?") : "";
    return os::WalkStep::kContinue;
  }));
  return seen;
}

// A body longer than its route reads is answered 413 with the route's limit, in the route's own form, and the
// request does nothing: no route takes the cut body for none and goes on without it. The crew relay and Ask
// Agent's commands and chat answer a cut body as one they cannot read, as their callers know them to.
TEST_F(BodyLimitTest, ABodyOverItsRoutesLimitIsAnswered413AndDoesNothing) {
  const int64_t repo = db_.InsertRepo();
  const int64_t task = db_.InsertTask({{"repo_id", repo}});
  const std::string key = db_.Get<std::string>("SELECT task_key FROM tasks WHERE id = $1", task);
  const int64_t schedule = db_.Insert("schedules", {{"name", "nightly"}, {"task_id", task}});
  const int64_t integration = db_.Insert("integrations", {{"kind", "azure_devops"},
                                                          {"name", "Boards"},
                                                          {"slug", "boards"},
                                                          {"base_url", "https://dev.example/org"},
                                                          {"project", "Shop"}});
  skills::RegisterFetchedLibraryKinds();
  const int64_t library = db_.Insert(
      "skill_sources", {{"name", "catalogue"}, {"kind", "index"}, {"location", "https://dev.example/index"}});
  const auto indexer = std::make_shared<corpus::Indexer>(log_.Logger());
  deps_.Corpus = indexer;
  scheduler::Scheduler scheduler(*deps_.Pool, deps_.Log);
  deps_.Sched = &scheduler;
  // Set before the worker takes its settings below, so that the relay is added with a bot token
  // configured.
  config_.Set("TELEGRAM_BOT_TOKEN", "1:body-limit");
  Worker worker(deps_.Log);
  worker.Settings = config::Current();
  AddCrewRelay(worker);
  // Built after AddCrewRelay, because the extra routes are handed over here. Declared after the
  // scheduler and the worker, it is also destroyed before them.
  const test::ApiClient api(New(deps_, worker.ExtraRoutes), std::string(kToken));

  struct Row {
    std::string Method;
    std::string Path;
    // In bytes. Most is the same limit as the answer words it.
    size_t Limit;
    std::string_view Most;
    std::string_view ContentType = "";
    // Another answer than 413, and the text it holds in place of the limit's.
    int Status = 413;
  };
  // Some paths name things this test never stores, such as decision 1 or the session ids. They
  // must answer 413 all the same, so the body is read before the lookup.
  const std::vector<Row> rows = {
      {"POST", "/internal/webhooks/fire", 8 << 20, "8 MiB"},
      {"POST", "/internal/decisions/1/resolve", 8 << 20, "8 MiB"},
      {"POST", fmt::format("/internal/tasks/{}/gate", key), 8 << 20, "8 MiB"},
      {"POST", fmt::format("/internal/repos/{}/decisions", repo), 8 << 20, "8 MiB"},
      {"POST", fmt::format("/internal/tasks/{}/memory/decisions", key), 8 << 20, "8 MiB"},
      {"PUT", "/internal/env", 8 << 20, "8 MiB"},
      {"POST", "/internal/env/test-db", 8 << 20, "8 MiB"},
      {"PUT", "/internal/skills", 1 << 20, "1 MiB"},
      {"POST", "/internal/skills/enabled", 64 << 10, "64 KiB"},
      {"POST", "/internal/skills/review-pr/duplicate", 64 << 10, "64 KiB"},
      {"POST", "/internal/skills/import", 11 << 20, "11 MiB", "multipart/form-data; boundary=b"},
      {"POST", fmt::format("/internal/skill-sources/{}/install", library), 4 << 10, "4 KiB"},
      {"POST", fmt::format("/internal/skill-sources/{}/rollback", library), 4 << 10, "4 KiB"},
      {"POST", "/internal/pi/test", 8 << 10, "8 KiB"},
      {"POST", "/internal/pi/packages/install", 8 << 10, "8 KiB"},
      {"POST", "/internal/schedules", 8 << 20, "8 MiB"},
      {"PATCH", fmt::format("/internal/schedules/{}", schedule), 8 << 20, "8 MiB"},
      {"POST", "/internal/sessions/0b6f7f4e-2c1a-4a57-9a43-5f0d3c2f7a10/stop", 8 << 20, "8 MiB"},
      {"POST", "/internal/claude-sessions/0b6f7f4e-2c1a-4a57-9a43-5f0d3c2f7a10/stop", 8 << 20, "8 MiB"},
      {"POST", "/internal/vault/secrets", 8 << 20, "8 MiB"},
      {"PATCH", "/internal/vault/secrets/global/DEMO_TOKEN", 8 << 20, "8 MiB"},
      {"POST", "/internal/vault/reveal", 8 << 20, "8 MiB"},
      {"POST", "/internal/vault/import-env", 8 << 20, "8 MiB"},
      {"POST", "/internal/vault/render", 8 << 20, "8 MiB"},
      {"POST", "/internal/vault/wipe", 8 << 20, "8 MiB"},
      {"POST", "/internal/vault/restore-key", 8 << 20, "8 MiB"},
      {"POST", fmt::format("/internal/repos/{}/corpus/ingest", repo), 8 << 20, "8 MiB"},
      {"POST", fmt::format("/internal/integrations/{}/sync", integration), 8 << 20, "8 MiB"},
      {"POST", fmt::format("/internal/integrations/{}/preview", integration), 8 << 20, "8 MiB"},
      {"POST", "/internal/assistant/command", 64 << 10, "invalid body", "", 422},
      {"POST", "/internal/assistant/chat/stream", 4 << 20, "invalid body", "", 422},
      {"POST", fmt::format("/internal/repos/{}/memory/lint/dismiss", repo), 8 << 20, "8 MiB"},
      {"POST", "/internal/telegram/command", 64 << 10, "malformed relay envelope", "", 400},
      {"POST", "/internal/tasks/create", 8 << 20, "8 MiB"},
      {"POST", "/internal/generate-task", 8 << 20, "8 MiB"},
      {"POST", fmt::format("/internal/tasks/{}/compact", key), 64 << 10, "64 KiB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Method + " " + row.Path);
    // Taken anew for each row, so a change made by one request is not blamed on the next.
    const auto before = Everything(db_, config_.Root().Path());
    // Whole JSON, which only the limit keeps from being read.
    const std::string body = R"({"name": ")" + std::string(row.Limit, 'x') + R"("})";
    const test::ApiClient client =
        row.ContentType.empty() ? api : api.WithHeader("Content-Type", row.ContentType);
    // The JSON around the filler adds 12 bytes, so a 64 KiB route gets 65536 + 12 = 65548. Cut at
    // the limit, the text lacks its closing quote and brace.
    const test::ApiResponse answer = client.Call(row.Method, row.Path, body);
    EXPECT_EQ(answer.Status, row.Status) << answer.Body;
    const std::string said = row.Status == 413
                                 ? fmt::format("request body too large: a body may hold at most {}", row.Most)
                                 : std::string(row.Most);
    // Searched for rather than compared whole, since routes wrap the message in different forms.
    EXPECT_NE(answer.Body.find(said), std::string::npos) << answer.Body;
    // Indexing goes on in the background, so a job started by mistake must finish before the
    // second snapshot or its writes would be missed.
    indexer->Join();
    EXPECT_EQ(Everything(db_, config_.Root().Path()), before);
  }
}

}  // namespace
}  // namespace qv::app
