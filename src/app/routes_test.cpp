#include "app/routes.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "app/messaging.h"
#include "app/worker.h"
#include "base/collections.h"
#include "base/crypto.h"
#include "base/regex.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "scheduler/scheduler.h"
#include "sessions/testing.h"
#include "support/daemon.h"
#include "support/database.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"
#include "support/source_path.h"
#include "vault/testing.h"

namespace qv::app {
namespace {

using httpapi::Access;

using RouteTableTest = test::RouteTest;

TEST_F(RouteTableTest, EveryWriteNeedsTheTokenButForAKnownFew) {
  const StringSet open_writes = {
      "POST /internal/update/check",
      "POST /internal/generate-task",
      "POST /internal/tasks/{task_key}/secret-exec",     // Checks the run's own token.
      "POST /internal/tasks/{task_key}/messages/send",   // Asks for the token of whoever posts as the
                                                         // operator.
      "POST /internal/tasks/{task_key}/artifacts/save",  // The agents' lane, called without a token.
      // Repository memory: agents write without a token, and the handlers ask for the operator's token where
      // the write claims the operator's word or changes stored knowledge.
      "POST /internal/tasks/{task_key}/memory/remember",
      "POST /internal/tasks/{task_key}/memory/save",
      "POST /internal/repos/{repo_id}/memory/save",
      "POST /internal/repos/{repo_id}/memory/remember",
      "POST /internal/tasks/{task_key}/facts",
      "POST /internal/tasks/{task_key}/memory/facts",
      "POST /internal/repos/{repo_id}/facts",
      "POST /internal/repos/{repo_id}/memory/facts",
      "POST /internal/facts/{id}/invalidate",
      "POST /internal/tasks/{task_key}/memory/feedback",
      "POST /internal/repos/{repo_id}/memory/feedback",
      "POST /internal/repos/{repo_id}/memory/relationships",
      "POST /internal/repos/{repo_id}/relationships",
      "POST /internal/tasks/{task_key}/memory/relationships",
      "POST /internal/tasks/{task_key}/relationships",
      "POST /internal/relationships/{id}/invalidate",
      "POST /internal/memory/redact",
      "POST /internal/repos/{repo_id}/memory/redact",
      "POST /internal/repos/{repo_id}/memory/lint",
      "POST /internal/repos/{repo_id}/memory/lint/dismiss",
      "POST /internal/repos/{repo_id}/memory/merge",
      "POST /internal/repos/{repo_id}/memory/{memory_id}/invalidate",
      "POST /internal/tasks/{task_key}/gate",  // An agent asks before a side effect.
      // Agents record decisions; one asserted by the operator asks for the token.
      "POST /internal/tasks/{task_key}/decisions",
      "POST /internal/repos/{repo_id}/decisions",
      "POST /internal/tasks/{task_key}/memory/decisions",
      "POST /internal/repos/{repo_id}/memory/decisions",
  };
  const httpapi::Router router = NewRouter(deps_);
  for (const httpapi::Router::Route& route : router.Routes()) {
    const std::string& pattern = route.Pattern.Text();
    if (pattern.starts_with("GET ") || open_writes.contains(pattern)) continue;
    EXPECT_NE(route.Access, Access::kOpen) << pattern;
  }
}

TEST_F(RouteTableTest, DestructiveRoutesAreStrictAndSensitiveReadsAreGuarded) {
  const std::pair<std::string_view, Access> levels[] = {
      {"PUT /internal/env", Access::kStrict},
      {"POST /internal/env/test-db", Access::kStrict},
      {"POST /internal/env/apply", Access::kStrict},
      {"POST /internal/setup/database", Access::kStrict},
      {"GET /internal/vault/secrets/{ref...}", Access::kStrict},
      {"POST /internal/vault/reveal", Access::kStrict},
      {"POST /internal/vault/recovery-key", Access::kStrict},
      {"POST /internal/vault/restore-key", Access::kStrict},
      {"POST /internal/vault/wipe", Access::kStrict},
      {"POST /internal/vault/render", Access::kLiveStrict},
      {"POST /internal/repos/{repo_id}/git/push", Access::kStrict},
      {"POST /internal/repos/{repo_id}/git/discard", Access::kStrict},
      {"GET /internal/vault/secrets", Access::kToken},
      {"GET /internal/skills/{name}/diff", Access::kToken},
      {"GET /internal/script-tasks/{key}/log", Access::kToken},
  };
  const httpapi::Router router = NewRouter(deps_);
  for (const auto& [pattern, level] : levels) {
    const auto route =
        std::ranges::find(router.Routes(), pattern, [](const auto& each) { return each.Pattern.Text(); });
    ASSERT_NE(route, router.Routes().end()) << pattern;
    EXPECT_EQ(route->Access, level) << pattern;
  }
}

std::string_view DocumentedLevel(Access access) {
  if (access == Access::kOpen) return "open";
  return access == Access::kToken || access == Access::kLiveToken ? "token" : "strict";
}

// The start of each table row about a route of the worker: "| `GET /health` | open |".
StringSet DocumentedRoutes() {
  static const Regex kRow(R"(^(\| `[A-Z]+ /\S*` \| \w+ \|))");
  const std::string page = test::Must(os::ReadFile(test::SourcePath("docs/http-api.md")));
  StringSet rows;
  for (const std::string_view line : Split(Cut(page, "\n## The stand-in").Before, "\n")) {
    if (const auto row = kRow.Find(line)) rows.emplace((*row)[1]);
  }
  return rows;
}

using RouteListUnixTest = test::RouteTest;

TEST_F(RouteListUnixTest, TheDocumentNamesEveryRouteAndItsLevel) {
  // Some routes exist only with a consumer, a scheduler or a bot.
  deps_.ConsumerRunning = [] { return true; };
  scheduler::Scheduler scheduler(*deps_.Pool, deps_.Log);
  deps_.Sched = &scheduler;
  config_.Set("TELEGRAM_BOT_TOKEN", "1:route-list");
  Worker worker(deps_.Log);
  worker.Settings = config::Current();
  AddCrewRelay(worker);

  StringSet documented = DocumentedRoutes();
  const httpapi::Router router = NewRouter(deps_, worker.ExtraRoutes);
  for (const httpapi::Router::Route& route : router.Routes()) {
    const std::string row = fmt::format("| `{}` | {} |", route.Pattern.Text(), DocumentedLevel(route.Access));
    EXPECT_EQ(documented.erase(row), 1u) << "docs/http-api.md lacks " << row;
  }
  EXPECT_EQ(documented, StringSet()) << "docs/http-api.md has rows that the router lacks";
}

std::string WithEveryWildcardAs(std::string path, std::string_view value) {
  for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{')) {
    path.replace(open, path.find('}') - open + 1, value);
  }
  return path;
}

TEST_F(RouteTableTest, NoBadIdBodyOrMissingDatabaseCrashesARoute) {
  const httpapi::Router router = NewRouter(deps_);
  for (db::Pool* pool : {deps_.Pool, static_cast<db::Pool*>(nullptr)}) {
    deps_.Pool = pool;
    const test::ApiClient api(New(deps_), std::string(kToken));
    for (const httpapi::Router::Route& route : router.Routes()) {
      const auto [method, path, has_method] = Cut(route.Pattern.Text(), " ");
      if (!path.contains('{')) continue;
      for (const char* id : {"-1", "99999999999", "a%00%ff"}) {
        const test::ApiResponse answer =
            api.Call(method, WithEveryWildcardAs(std::string(path), id), method == "GET" ? "" : "{");
        if (answer.Status < 400) continue;
        SCOPED_TRACE(fmt::format("{} with {}: {}", route.Pattern.Text(), id, answer.Body));
        EXPECT_TRUE(answer.Status != 500 || pool == nullptr);
        // A few routes refuse in plain text, as their callers read them; the rest with a JSON record.
        if (answer.Headers.Get("Content-Type").starts_with("text/plain")) {
          EXPECT_FALSE(Trim(answer.Body).empty());
        } else {
          EXPECT_TRUE(answer.JSON().Has("detail") || answer.JSON().Has("error"));
        }
      }
    }
  }
}

TEST_F(RouteTableTest, WithTheDatabaseDownNoOpenRouteNamesItsServerOrLogin) {
  const std::string port = std::to_string(test::FreePort());
  const auto down = test::OpenPool("postgres://qv_owner:pw@127.0.0.1:" + port + "/qv_data?connect_timeout=5");
  deps_.Pool = down.get();
  deps_.ConsumerRunning = [] { return true; };
  config_.Set("UPDATE_MANIFEST_URL", test::UnreachableURL());
  const test::ApiClient api = test::ApiClient(New(deps_)).WithoutToken();
  int unavailable = 0;
  const httpapi::Router router = NewRouter(deps_);
  for (const httpapi::Router::Route& route : router.Routes()) {
    const auto [method, pattern, has_method] = Cut(route.Pattern.Text(), " ");
    if (route.Access != Access::kOpen || !has_method) continue;
    const std::string path = WithEveryWildcardAs(std::string(pattern), "1");
    const test::ApiResponse answer = api.Call(method, path, method == "GET" ? "" : "{}");
    SCOPED_TRACE(fmt::format("{}: {} {}", route.Pattern.Text(), answer.Status, answer.Body));
    for (const std::string_view words : {"qv_owner", "qv_data", "failed to connect", "Connection refused"}) {
      EXPECT_THAT(answer.Body, ::testing::Not(::testing::HasSubstr(words)));
    }
    // The details are in the log, and a request that met the outage is answered as one. The setup report
    // says so among its other findings.
    if (log_.Contains(fmt::format("msg=\"database unavailable\" method={} path={} ", method, path))) {
      ++unavailable;
      EXPECT_THAT(answer.Body, ::testing::HasSubstr("database unavailable"));
      if (route.Pattern.Text() != "GET /internal/setup/scan") {
        EXPECT_EQ(answer.Status, 503);
      }
    }
  }
  EXPECT_GT(unavailable, 80);
}

// The routes whose work needs no database answer as without an outage: a session list reads the session
// files and a stop ends the session's processes, each answered 200, and the agent registry lists its
// vendors with no models for Pi.
TEST_F(RouteTableTest, WithTheDatabaseDownTheRoutesThatNeedNoneStillAnswer) {
  const auto down =
      test::OpenPool(fmt::format("postgres://qv:pw@127.0.0.1:{}/qv?connect_timeout=5", test::FreePort()));
  deps_.Pool = down.get();
  const test::ClaudeFixture claude;
  const std::string listed = crypto::NewUuid();
  claude.Transcript(
      "p", listed,
      {json::Object{{"type", "user"}, {"message", json::Object{{"content", "Task: DD-1 - hi"}}}}});
  test::ScriptedAgent agent;
  agent.Always(test::Script().Hang());
  const test::ApiClient api(New(deps_), std::string(kToken));

  const test::ApiResponse list = api.Get("/internal/claude-sessions?usage=0");
  ASSERT_EQ(list.Status, 200) << list.Body;
  ASSERT_EQ(list.JSON()["sessions"].Items().size(), 1U);
  EXPECT_EQ(list.JSON()["sessions"][0]["session_id"], listed);
  for (const std::string_view vendor : {"codex", "gemini", "pi"}) {
    EXPECT_EQ(api.Get(fmt::format("/internal/{}-sessions?usage=0", vendor)).Status, 200) << vendor;
  }

  size_t started = 0;
  for (const std::string_view group :
       {"sessions", "claude-sessions", "codex-sessions", "gemini-sessions", "pi-sessions"}) {
    const std::string session = crypto::NewUuid();
    const test::Daemon running({.Argv = {agent.Path(), session}});
    agent.AwaitCalls(++started);
    claude.Register(session, {{"sessionId", session}, {"pid", running.ID()}});
    const test::ApiResponse stop =
        api.Post(fmt::format("/internal/{}/{}/stop", group, session), R"({"task_key":"DD-1"})");
    EXPECT_EQ(stop.Status, 200) << group << ": " << stop.Body;
    EXPECT_EQ(stop.JSON()["ok"], true) << group;
    EXPECT_TRUE(test::Eventually([&] { return !running.Running(); })) << group;
  }

  const test::ApiResponse registry = api.Get("/internal/agent-registry");
  ASSERT_EQ(registry.Status, 200) << registry.Body;
  ASSERT_EQ(registry.JSON()["vendors"].Items().size(), 4U);
  EXPECT_EQ(registry.JSON()["vendors"][3]["id"], "pi");
  EXPECT_EQ(registry.JSON()["vendors"][3]["models"], json::Array());
}

// Only the worker's own database, for work that a request needs, makes its answer "database unavailable". A
// test of another server, a best-effort write after the work, and a read with a fallback leave the answer as
// with the database up: each route is called with the worker's database stopped, up, and, for the tests of
// another server, absent.
TEST_F(RouteTableTest, WhatNeedsNoneOfTheWorkersDatabaseIsAnsweredAlikeWithItStoppedOrUp) {
  const std::string closed = std::to_string(test::FreePort());
  const test::ScopedEnv no_local_admin("PGPORT", closed);  // Where the local administrator is looked for.
  config_.Set("UPDATE_MANIFEST_URL", test::UnreachableURL());
  const auto down =
      test::OpenPool(fmt::format("postgres://qv_owner:pw@127.0.0.1:{}/qv_data", test::FreePort()));
  struct Case {
    std::string Route;
    std::string Body;
    int Status;
    std::string Down;  // What the answer holds with the database stopped; with it up, `Up` if not empty.
    std::string Up;
    bool AnotherServer = false;  // Answers so without a database too.
  };
  const Case cases[] = {
      {"POST /internal/env/test-db", R"({"port":)" + closed + "}", 200, R"("tried":["127.0.0.1:)" + closed,
       "", true},
      {"POST /internal/setup/database", R"({"database_url":"postgresql://x@127.0.0.1:)" + closed + R"(/x"})",
       502, R"("code":"failed")", "", true},
      {"POST /internal/setup/database", R"({"local":true})", 422, R"("code":"no_local_admin")", "", true},
      {"POST /internal/vault/render", "", 200, R"("count":1)"},
      {"GET /internal/update/status", "", 200, R"("source":"manifest")"},
      {"POST /internal/update/check", "", 200, R"("error":")"},
      {"GET /internal/pi/status", "", 200, R"("mode":"auto")"},
      {"GET /internal/assistant/capabilities", "", 200, R"("vendor":")"},
      {"POST /internal/goals/1/expand/stream", "", 200, R"("message":"database unavailable","status":503)",
       R"("message":"node 1 not found","status":404)"},
      // This attaches the vault to the worker's database, so that the status reads its tier too.
      {"POST /internal/env/apply", "", 200, R"("reloaded":true)"},
      {"GET /internal/vault/status", "", 200, R"("configured":true)"},
  };
  for (db::Pool* pool : {down.get(), &db_.Pool(), static_cast<db::Pool*>(nullptr)}) {
    const std::string_view database = pool == down.get() ? "stopped" : pool != nullptr ? "up" : "absent";
    test::ScopedVault vault;  // Of the file alone, until the worker's own attaches it to its database.
    vault.Put("global/RENDERED", "plain-value");
    deps_.Pool = pool;
    const test::ApiClient api(New(deps_), std::string(kToken));
    for (const Case& c : cases) {
      if (pool == nullptr && !c.AnotherServer) continue;
      const auto [method, target, _] = Cut(c.Route, " ");
      const int64_t audited = pool == &db_.Pool() ? db_.Count("vault_audit") : 0;
      const test::ApiResponse answer = api.Call(method, target, c.Body);
      SCOPED_TRACE(fmt::format("{}, database {}: {} {}", c.Route, database, answer.Status, answer.Body));
      EXPECT_EQ(answer.Status, c.Status);
      EXPECT_THAT(answer.Body, ::testing::HasSubstr(pool == down.get() || c.Up.empty() ? c.Down : c.Up));
      for (const std::string_view words : {"qv_owner", "qv_data"}) {
        EXPECT_THAT(answer.Body, ::testing::Not(::testing::HasSubstr(words)));
      }
      if (c.Route.ends_with("/render")) {
        EXPECT_TRUE(os::Exists(answer.JSON()["path"].String()));
        if (pool == &db_.Pool()) {
          EXPECT_EQ(db_.Count("vault_audit"), audited + 1);
        }
      }
    }
  }
  // The details of the outage that the stream met are in the log.
  EXPECT_TRUE(log_.Contains("msg=\"database unavailable\" node_id=1 ")) << log_.Text();
}

TEST_F(RouteTableTest, ALaterTokenReachesOnlyTheLiveLevels) {
  const std::vector<api::Registrar> extra = {[](httpapi::Router& router, const api::Deps&) {
    const auto crash = [](const httpapi::Request&) -> httpapi::Reply {
      throw std::runtime_error("admitted");
    };
    router.Handle("GET /fixed", Access::kStrict, crash);
    router.Handle("GET /live", Access::kLiveStrict, crash);
  }};
  const test::ApiClient api(New(deps_, extra), "later");
  config_.Set("INTERNAL_API_TOKEN", "later");
  EXPECT_EQ(api.Get("/fixed").Status, 401);
  EXPECT_EQ(api.Get("/live").Refusal(), "500 internal error");
  EXPECT_TRUE(log_.Contains("recover=admitted")) << log_.Text();
}

// The task event that records a request's work is the last thing that the request writes: the database
// going away for it alone leaves the work done, and the answer must say so, or the client that asks again
// would do the work twice.
TEST_F(RouteTableTest, AnOutageThatTakesOnlyTheEventAfterTheWorkLeavesTheAnswerDone) {
  const int64_t repo = db_.InsertRepo();
  const int64_t task = db_.InsertTask({{"task_key", "AE-1"}, {"repo_id", repo}});
  db_.InsertTask({{"task_key", "AE-2"}, {"repo_id", repo}});
  const auto memory = [&](std::string_view type, std::string_view content) {
    return std::to_string(
        db_.Insert("repo_memories",
                   {{"repo_id", repo}, {"task_id", task}, {"memory_type", type}, {"content", content}}));
  };
  const std::string fact = memory("fact", "ci runs on arm64");
  const std::string relationship = memory("relationship", "billing is owned by payments");
  const std::string rated = memory("note", "prefer ninja");
  const std::string stale = memory("note", "the cache lives in /var/cache");
  struct Case {
    std::string Route;
    std::string Body;
    std::string_view Event;
    std::string Stored;  // The rows that the work adds one to, or "" for a read.
  };
  const Case cases[] = {
      {"POST /internal/tasks/AE-1/memory/remember", R"({"content":"remembered once"})", "memory_remembered",
       "repo_memories WHERE content = 'remembered once'"},
      {"POST /internal/tasks/AE-1/facts",
       R"({"subject":"deploys","predicate":"go through","object":"staging","confidence":1})", "fact_recorded",
       "repo_memories WHERE memory_type = 'fact'"},
      {"POST /internal/facts/" + fact + "/invalidate", "", "fact_invalidated",
       "repo_memories WHERE invalidated_at IS NOT NULL"},
      {"POST /internal/tasks/AE-1/memory/feedback", R"({"memory_id":)" + rated + R"(,"signal":"helpful"})",
       "memory_feedback", "repo_memories WHERE helpful_count > 0"},
      {"POST /internal/tasks/AE-1/memory/relationships",
       R"({"kind":"ownership","predicate":"owned by","object_key":"search"})", "relationship_recorded",
       "repo_memories WHERE memory_type = 'relationship'"},
      {"POST /internal/relationships/" + relationship + "/invalidate", "", "relationship_invalidated",
       "repo_memories WHERE invalidated_at IS NOT NULL"},
      {"POST /internal/tasks/AE-1/decisions", R"({"choice":"keep the queue in the database"})",
       "decision_recorded", "repo_memories WHERE memory_type = 'decision'"},
      {fmt::format("POST /internal/repos/{}/memory/{}/invalidate", repo, stale), "", "memory_lint_action",
       "repo_memories WHERE invalidated_at IS NOT NULL"},
      {"POST /internal/tasks/AE-1/messages/send", R"({"to_task_key":"AE-2","body":"the schema is in"})",
       "message_sent", "task_messages"},
      {"GET /internal/tasks/AE-1/memory/facts?q=arm64", "", "memory_queried", ""},
      {"GET /internal/tasks/AE-1/corpus/search?q=ninja", "", "memory_queried", ""},
  };
  const test::ApiClient api(New(deps_), std::string(kToken));
  db_.Refuse("INSERT", "task_events");
  for (const Case& c : cases) {
    const auto [method, target, _] = Cut(c.Route, " ");
    const int64_t before = c.Stored.empty() ? 0 : db_.Count(c.Stored);
    const size_t logged = log_.Text().size();
    const test::ApiResponse answer = api.Call(method, target, c.Body);
    SCOPED_TRACE(fmt::format("{}: {} {}", c.Route, answer.Status, answer.Body));
    EXPECT_EQ(answer.Status, 200);
    if (!c.Stored.empty()) {
      EXPECT_EQ(db_.Count(c.Stored), before + 1);
    }
    // The event was tried, and met the outage.
    EXPECT_THAT(log_.Text().substr(logged),
                ::testing::HasSubstr(fmt::format("msg=\"task_event emit failed\" type={} ", c.Event)));
  }
  EXPECT_EQ(db_.Count("task_events"), 0);
}

// The operator's word is stored before it revives the workflow held at its task, which never changes the
// answer: the database going away for the revival alone leaves the message sent once.
TEST_F(RouteTableTest, AnOutageThatTakesOnlyTheRevivalOfAWorkflowLeavesTheMessageSent) {
  const int64_t flow = db_.Insert("workflows", {{"key", "WF-1"},
                                                {"title", "w"},
                                                {"template", "feature"},
                                                {"status", "parked"},
                                                {"definition", json::Array()},
                                                {"state", json::Object()}});
  db_.InsertTask({{"task_key", "AE-1"}, {"repo_id", db_.InsertRepo()}, {"workflow_id", flow}});
  db_.Refuse("UPDATE", "workflows");
  const test::ApiClient api(New(deps_), std::string(kToken));
  EXPECT_EQ(
      api.Post("/internal/tasks/operator/messages/send", R"({"to_task_key":"AE-1","body":"go on"})").Status,
      200);
  EXPECT_EQ(db_.Count("task_messages"), 1);
  EXPECT_TRUE(log_.Contains("workflow: chat resume failed"));
}

}  // namespace
}  // namespace qv::app
