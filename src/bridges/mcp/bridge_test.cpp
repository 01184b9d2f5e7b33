/*
 * Checks the bridge's requests, its choice of repository, the peer token check and the gateway
 * against fake HTTP servers. A test scripts an answer for a route with On, calls a tool or the
 * bridge, then compares the result and the requests that the fake recorded. Calling On again for a
 * route changes its answer, which is how a server is made to fail first and succeed later. The
 * token test moves a fake clock instead of waiting.
 */
#include "bridges/mcp/bridge.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridges/mcp/testing.h"
#include "mcp/server/http.h"
#include "support/fake_clock.h"

namespace qv::bridges::mcp {
namespace {

using test::HttpFake;

TEST(McpRequestTest, EveryFailureBecomesASentenceForTheAgent) {
  test::ToolServer tools;
  const std::string missing =
      "memory endpoint not found — is the worker running with Kelm (services/kelm present)? For corpus "
      "lanes, "
      "the repo may not be indexed yet.";
  // The 502 body has 300 characters, so the cut at 200 keeps the 150 x and the first 50 y. The 401
  // case runs with a token set, so its message has no advice about setting one.
  const struct {
    int Status;
    std::string Body;
    std::string Error;
  } cases[] = {
      {404, "", missing},
      {404, R"({"detail": ""})", missing},
      {404, R"({"detail": "task not found: AB-1"})", "worker error 404: task not found: AB-1"},
      {403, "nope", "memory write disabled on the worker (memory_allow_console_writes=false)."},
      {401, R"({"detail": "missing or invalid X-Internal-Token"})",
       "worker error 401: missing or invalid X-Internal-Token"},
      {502, std::string(150, 'x') + std::string(150, 'y'),
       "worker error 502: " + std::string(150, 'x') + std::string(50, 'y')},
      {200, "<html>", "worker returned a non-JSON response"},
  };
  for (const auto& c : cases) {
    tools.Worker.On("GET /internal/tasks/AB-1", c.Status, c.Body);
    EXPECT_EQ(tools.Call("task_status", {{"task_key", "AB-1"}}), test::ErrorOf(c.Error))
        << c.Status << " " << c.Body;
  }
  // The token must go out under both header names.
  EXPECT_EQ(tools.Worker.Last().Header("X-Internal-Token"), "worker-token");
  EXPECT_EQ(tools.Worker.Last().Header("Authorization"), "Bearer worker-token");
}

// The worker reads at most 64 KiB of a request's line and headers, far less than a URL may hold.
TEST(McpRequestTest, AQueryTooLongForTheWorkerIsSaidToBeSoWithTheLimit) {
  test::ToolServer tools;
  const std::string query(100'000, 'a');
  // The expected text is the one for status 431, so the request did leave the client. A refusal by
  // the sending library would read "at most" and have no sentence about the worker. The prefix
  // "1000" fits sizes from 100,000 to 100,099 bytes.
  const json::Value answer = tools.Call("memory_search", {{"query", query}, {"repo_id", 3}});
  // The size counts the query's escaping and the other parameters.
  EXPECT_THAT(answer["error"].String(),
              ::testing::AllOf(
                  ::testing::StartsWith("worker request failed: the query is too long for a URL (1000"),
                  ::testing::EndsWith(" bytes; the worker reads at most 65536 bytes of a request's line and "
                                      "headers)")));
  // A refusal of the same status for a request without a query is the worker's own.
  tools.Worker.On("GET /internal/tasks/AB-1", 431, "too large");
  EXPECT_EQ(tools.Call("task_status", {{"task_key", "AB-1"}}), test::ErrorOf("worker error 431: too large"));
}

TEST(McpRequestTest, ADashboardThatIsDownIsNamed) {
  test::ToolServer tools([](Settings& settings) { settings.WebURL = test::UnreachableURL(); });
  // The lookup of the task succeeds, so the failure has to come from the second request, the one
  // to the dashboard.
  tools.Worker.On("GET /internal/tasks/AB-1", 200, R"({"id": 7})");
  const json::Value answer = tools.Call("task_retry", {{"task_key", "AB-1"}});
  EXPECT_EQ(answer, test::ErrorOf("worker unreachable at " + tools.Bridge->Config().WebURL +
                                  " — start it with `./scripts/start.sh --dev`. Here, start it with "
                                  "`scripts/start`, or start the desktop program."));
}

TEST(McpRepoIDTest, TheArgumentThenTheSettingThenTheWorkerOnceForTheProcess) {
  test::ToolServer configured([](Settings& settings) { settings.RepoID = "12"; });
  configured.Worker.On("GET /internal/repos/{id}/corpus/stats", 200, "{}");
  // The argument wins over the configured 12 and does not replace it: the next call, without an
  // argument, goes to repository 12.
  configured.Call("corpus_stats", {{"repo_id", 5}});
  EXPECT_EQ(configured.Worker.Last().Path, "/internal/repos/5/corpus/stats");
  configured.Call("corpus_stats");
  EXPECT_EQ(configured.Worker.Last().Path, "/internal/repos/12/corpus/stats");

  // "abc" is no number, so the setting is passed over and the worker is asked for the repository.
  test::ToolServer asking([](Settings& settings) { settings.RepoID = "abc"; });
  asking.Worker.On("GET /internal/repos/{id}/corpus/stats", 200, "{}");
  // The first lookup fails. It must not be remembered, or the call after the route is changed
  // would fail as well.
  asking.Worker.On("GET /internal/repos/resolve", 404,
                   R"({"detail": "no registered repository holds /work/demo"})");
  EXPECT_EQ(asking.Call("corpus_stats"),
            test::ErrorOf("worker error 404: no registered repository holds /work/demo"));
  asking.Worker.On("GET /internal/repos/resolve", 200, R"({"repo_id": 4, "name": "demo"})");
  asking.Call("corpus_stats");
  asking.Call("wake_digest");
  // Two lookups for three calls: the failed one and the successful one. The wake_digest call takes
  // the id 4 from the cache.
  EXPECT_EQ(asking.Worker.Count("GET /internal/repos/resolve"), 2);
  EXPECT_EQ(asking.Worker.Last("GET /internal/repos/resolve").Query("path"), "/work/demo");
  EXPECT_EQ(asking.Worker.Last().Path, "/internal/repos/4/wake-digest");

  // A fresh server is needed, because the one above already remembers its repository. Here the id
  // arrives as text and is refused.
  test::ToolServer unnumbered;
  unnumbered.Worker.On("GET /internal/repos/resolve", 200, R"({"repo_id": "4"})");
  EXPECT_EQ(unnumbered.Call("corpus_stats"),
            test::ErrorOf("worker did not return a repo_id for this folder."));
}

TEST(McpRepoIDTest, APeerKeepsToItsRepositories) {
  // ResolveRepo is static and looks at its arguments alone, so no server is needed.
  PeerScope peer{.AllowedRepoIDs = {3, 7}};
  EXPECT_EQ(Bridge::ResolveRepo(7, peer).value(), 7);
  EXPECT_EQ(Bridge::ResolveRepo(9, peer).error().Message(),
            "not authorized for repo_id 9; this credential covers [3 7]");
  EXPECT_EQ(Bridge::ResolveRepo(std::nullopt, peer).error().Message(),
            "repo_id is required — this credential covers multiple repos: [3 7]");
  EXPECT_EQ(Bridge::ResolveRepo(std::nullopt, PeerScope{.AllowedRepoIDs = {3}}).value(), 3);
  EXPECT_EQ(Bridge::ResolveRepo(std::nullopt, PeerScope{}).error().Message(),
            "this credential is not scoped to any repository");
  // A named repository gets the "not authorized for" message even when the list is empty; the line
  // above, without an argument, gets the other one.
  EXPECT_EQ(Bridge::ResolveRepo(2, PeerScope{}).error().Message(),
            "not authorized for repo_id 2; this credential covers no repos");
}

TEST(McpPeerTokenTest, AnActivePeerIsAskedForOnceEveryThirtySeconds) {
  test::FakeClock clock;
  const Context ctx = Context::Background(clock);
  HttpFake web;
  Settings settings;
  // The transport "http" puts the bridge in remote mode.
  settings.Transport = "http";
  settings.WebURL = web.URL();
  Bridge bridge(settings, [](const Context&) { return std::string("/x"); });
  web.On(
      "GET /api/kelm/a2a/introspect", 200,
      R"({"active": true, "peer_id": 5, "slug": "crm-bot", "allowed_repo_ids": [3], "allowed_task_types": ["coding"]})");

  const auto info = bridge.VerifyPeerToken(ctx, "tok");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->UserID, "crm-bot");
  // The token carries the whole scope under the key `peer`, the one that PeerOf reads.
  EXPECT_EQ(info->Get<PeerScope>("peer")->AllowedRepoIDs, std::vector<int64_t>{3});
  EXPECT_EQ(*info->Get<std::string>("token"), "tok");
  // The question is asked with the peer's own token, and the internal header stays out of it.
  EXPECT_EQ(web.Last().Header("Authorization"), "Bearer tok");
  EXPECT_EQ(web.Last().Header("X-Internal-Token"), "");

  // At 29 seconds the remembered answer still serves, so the count stays at one.
  clock.Advance(29s);
  EXPECT_TRUE(bridge.VerifyPeerToken(ctx, "tok"));
  EXPECT_EQ(web.Count(), 1);
  // 29 and 2 make 31 seconds, past the limit of thirty. The peer is asked about again, and its new
  // inactive state takes effect.
  clock.Advance(2s);
  web.On("GET /api/kelm/a2a/introspect", 200, R"({"active": false})");
  EXPECT_TRUE(bridge.VerifyPeerToken(ctx, "tok").error().Is(qv::mcp::kErrInvalidToken));
  EXPECT_EQ(web.Count(), 2);
  web.On("GET /api/kelm/a2a/introspect", 403, "{}");
  EXPECT_FALSE(bridge.VerifyPeerToken(ctx, "tok"));
  EXPECT_FALSE(bridge.VerifyPeerToken(ctx, ""));
  // Two more calls add one request: the refused token is asked about again, so the inactive answer
  // was not kept, while the empty token is turned down without asking.
  EXPECT_EQ(web.Count(), 3);
}

TEST(McpGatewayTest, ItsAnswersAndFailuresReachTheAgent) {
  // In remote mode task_status goes to the gateway on the dashboard instead of the worker.
  test::ToolServer tools([](Settings& settings) { settings.Transport = "http"; });
  const auto peer = test::ToolServer::Peer({3});
  // A null `error` beside a result counts as success. An error with an empty message still needs
  // some text, hence the general sentence, and 401 and 403 have fixed sentences because their
  // bodies are empty here.
  const struct {
    int Status;
    std::string Body;
    json::Value Result;
  } cases[] = {
      {200, R"({"result": {"id": "AB-1"}, "error": null})", json::Object{{"id", "AB-1"}}},
      {502, "<html>bad gateway</html>", test::ErrorOf("A2A gateway returned a non-JSON response (502)")},
      {200, R"({"error": {"code": -32001, "message": ""}})", test::ErrorOf("A2A gateway error")},
      {200, R"({"error": {"code": -32001, "message": "task not found"}})", test::ErrorOf("task not found")},
      {401, "", test::ErrorOf("peer token rejected by the A2A gateway")},
      {403, "", test::ErrorOf("peer is disabled")},
  };
  for (const auto& c : cases) {
    tools.Web.On("POST /api/kelm/a2a", c.Status, c.Body);
    EXPECT_EQ(tools.Call("task_status", {{"task_key", "AB-1"}}, &peer), c.Result) << c.Body;
  }
  // The peer's own token is passed on, and the tool's `task_key` becomes the `id` parameter of
  // tasks/get.
  const auto sent = tools.Web.Last();
  EXPECT_EQ(sent.Header("Authorization"), "Bearer peer-token");
  EXPECT_EQ(sent.JSON(), json::Value(json::Object{{"jsonrpc", "2.0"},
                                                  {"id", "mcp"},
                                                  {"method", "tasks/get"},
                                                  {"params", json::Object{{"id", "AB-1"}}}}));
  // None of the calls above may reach the worker. The same tool without a peer is then refused.
  EXPECT_EQ(tools.Worker.Count(), 0);
  EXPECT_EQ(tools.Call("task_status", {{"task_key", "AB-1"}}), test::ErrorOf("not authenticated"));
}

}  // namespace
}  // namespace qv::bridges::mcp
