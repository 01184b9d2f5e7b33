#include "api/scope/scope.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/testing.h"

namespace qv::api::scope {
namespace {

json::Object Report(const SearchScope& outcome) {
  return {{"status", outcome.Status}, {"searched", outcome.Searched}, {"denied", outcome.Denied}};
}

// Each helper behind a route of its own, so that a test sees what a handler would answer.
void Probe(Router& router, const Deps& deps) {
  router.Handle("GET /limit", Access::kOpen, [](const Request& request) -> Reply {
    return WriteJSON(200,
                     json::Object{{"limit", ClampLimit(request, 20, 50)}, {"n", IntParam(request, "n", -1)}});
  });
  router.Handle("GET /tasks/{task_key}", Access::kOpen, [deps](const Request& request) -> Reply {
    const Task task = TRY(TaskByKey(request.Ctx, deps, request.PathValue("task_key")));
    return WriteJSON(200, json::Object{{"id", task.ID}, {"repo_id", task.RepoID}});
  });
  router.Handle("GET /tasks/{task_key}/repo", Access::kOpen, [deps](const Request& request) -> Reply {
    const TaskRepo task = TRY(TaskRepoOr400(request.Ctx, deps, request.PathValue("task_key")));
    return WriteJSON(200, json::Object{{"id", task.TaskID}, {"repo_id", task.RepoID}});
  });
  router.Handle("GET /tasks/{task_key}/scope", Access::kOpen, [deps](const Request& request) -> Reply {
    const ScopedTask task = TRY(ScopeTask(request.Ctx, deps, request.PathValue("task_key")));
    const std::vector<int64_t> readable = task.Scope.ReadableIDs();
    return WriteJSON(200, json::Object{{"id", task.ID},
                                       {"status", task.Scope.Status},
                                       {"search", Report(ScopeSearch(request, readable, task.Scope))}});
  });
  router.Handle("GET /repos/{repo_id}", Access::kOpen, [deps](const Request& request) -> Reply {
    return WriteJSON(200, json::Object{{"id", TRY(RepoOr404(request.Ctx, deps, request))}});
  });
  router.Handle("GET /ids/{id}", Access::kOpen, [](const Request& request) -> Reply {
    return WriteJSON(200, json::Object{{"id", TRY(PathID(request, "id", "invalid thing"))}});
  });
  router.Handle("GET /operator", Access::kOpen, [](const Request& request) -> Reply {
    return WriteJSON(200, json::Object{{"operator", MemoryOperator(request)}});
  });
}

class ScopeTest : public test::RouteTest {
 protected:
  const test::ApiClient api_ = Serve(Probe).WithoutToken();
};

TEST_F(ScopeTest, LimitsAreClampedAndIntegersFallBack) {
  struct Case {
    std::string Query;
    int64_t Limit;
    int64_t N;
  };
  for (const Case& c : std::vector<Case>{{"", 20, -1},
                                         {"?limit=7&n=-3", 7, -3},
                                         {"?limit=500&n=x", 50, -1},
                                         {"?limit=0", 1, -1},
                                         {"?limit=-4&n=", 1, -1},
                                         {"?limit=2.5", 20, -1},
                                         {"?limit=ten&limit=3", 20, -1},
                                         {"?limit=%2B9&n=007", 9, 7}}) {
    const json::Value got = api_.Get("/limit" + c.Query).JSON();
    EXPECT_EQ(got["limit"], c.Limit) << c.Query;
    EXPECT_EQ(got["n"], c.N) << c.Query;
  }
}

TEST_F(ScopeTest, ATaskKeyFindsTheNewestTaskWithIt) {
  const int64_t repo = db_.InsertRepo();
  db_.InsertTask({{"task_key", "AB-1"}});
  const int64_t newest = db_.InsertTask({{"task_key", "AB-1"}, {"repo_id", repo}});
  EXPECT_EQ(api_.Get("/tasks/AB-1").JSON(), (json::Object{{"id", newest}, {"repo_id", repo}}));
  EXPECT_EQ(api_.Get("/tasks/AB-1/repo").JSON(), (json::Object{{"id", newest}, {"repo_id", repo}}));
  EXPECT_EQ(api_.Get("/tasks/AB-9").Refusal(), "404 task 'AB-9' not found");
  EXPECT_EQ(api_.Get("/tasks/AB-9/repo").Refusal(), "404 task 'AB-9' not found");
}

TEST_F(ScopeTest, ATaskWithoutRepositoryHasNothingToWriteInto) {
  const int64_t task = db_.InsertTask({{"task_key", "AB-2"}});
  EXPECT_EQ(api_.Get("/tasks/AB-2").JSON(), (json::Object{{"id", task}, {"repo_id", nullptr}}));
  EXPECT_EQ(api_.Get("/tasks/AB-2/repo").Refusal(),
            "400 task 'AB-2' has no repository — memory is repo-scoped, so there is nothing to write into");
  const json::Value scope = api_.Get("/tasks/AB-2/scope").JSON();
  EXPECT_EQ(scope["status"], "no_repository");
  EXPECT_EQ(scope["search"]["status"], "no_repository");
}

TEST_F(ScopeTest, RepositoryIdsAreCheckedThenLookedUp) {
  const int64_t repo = db_.InsertRepo();
  EXPECT_EQ(api_.Get("/repos/" + std::to_string(repo)).JSON()["id"], repo);
  EXPECT_EQ(api_.Get("/repos/abc").Refusal(), "422 repo_id must be an integer");
  EXPECT_EQ(api_.Get("/repos/1%202").Refusal(), "422 repo_id must be an integer");
  EXPECT_EQ(api_.Get("/repos/999999").Refusal(), "404 repo 999999 not found");
  EXPECT_EQ(api_.Get("/repos/-4").Refusal(), "404 repo -4 not found");
}

TEST_F(ScopeTest, APathIdIsAPositiveDecimalInteger) {
  EXPECT_EQ(api_.Get("/ids/007").JSON()["id"], 7);
  for (const char* id : {"0", "-4", "1%202", "x"}) {
    EXPECT_EQ(api_.Get(std::string("/ids/") + id).Refusal(), "400 invalid thing") << id;
  }
}

TEST_F(ScopeTest, ASearchCoversWhatTheScopeAllowsOfWhatWasAsked) {
  const int64_t primary = db_.InsertRepo();
  const int64_t other = db_.InsertRepo();
  db_.InsertTask({{"task_key", "AB-3"}, {"repo_id", primary}});
  const auto search = [&](const std::string& query) {
    return api_.Get("/tasks/AB-3/scope" + query).JSON()["search"];
  };
  const std::string p = std::to_string(primary);
  const std::string o = std::to_string(other);

  EXPECT_EQ(search(""), Report({.Status = "ok", .Searched = {primary}}));
  EXPECT_EQ(search("?repo_id=" + p + "&repo_ids=" + o + ",%20" + p + ",," + p),
            Report({.Status = "ok", .Searched = {primary}, .Denied = {other}}));
  EXPECT_EQ(search("?repo_ids=" + o), Report({.Status = "denied", .Denied = {other}}));
  EXPECT_EQ(search("?repo_ids=5,x"), Report({.Status = "unavailable"}));
}

TEST_F(ScopeTest, RequestedIdsKeepOrderAndDuplicates) {
  std::vector<int64_t> got;
  httpapi::Router router;
  router.Handle("GET /ids", Access::kOpen, [&](const Request& request) -> Reply {
    got = TRY(OrDetail(RequestedRepoIDs(request), 400));
    return WriteJSON(200, json::Object{});
  });
  const test::ApiClient api(std::move(router));
  EXPECT_EQ(api.Get("/ids?repo_ids=5,%203,,7&repo_id=3").Status, 200);
  EXPECT_EQ(got, (std::vector<int64_t>{3, 5, 3, 7}));
  EXPECT_EQ(api.Get("/ids").Status, 200);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(api.Get("/ids?repo_id=1.5").Refusal(), "400 repo_id holds \"1.5\", which is not a repository id");
}

TEST_F(ScopeTest, OnlyTheConfiguredTokenMakesAnOperator) {
  EXPECT_EQ(api_.Get("/operator").JSON()["operator"], false);
  EXPECT_EQ(api_.WithToken(kToken).Get("/operator").JSON()["operator"], true);
  EXPECT_EQ(api_.WithToken("route-test-tokem").Get("/operator").JSON()["operator"], false);
  config_.Set("INTERNAL_API_TOKEN", "");
  EXPECT_EQ(api_.WithHeader("X-Internal-Token", "").Get("/operator").JSON()["operator"], false);
}

TEST_F(ScopeTest, LookupsWithoutADatabaseSayItIsNotConfigured) {
  const test::ApiClient api = ServeWithoutDatabase(Probe).WithoutToken();
  for (const char* path : {"/tasks/AB-1", "/tasks/AB-1/repo", "/tasks/AB-1/scope", "/repos/3"}) {
    EXPECT_EQ(api.Get(path).Refusal(), "503 database not configured") << path;
  }
  EXPECT_EQ(api.Get("/repos/x").Refusal(), "422 repo_id must be an integer");
}

}  // namespace
}  // namespace qv::api::scope
