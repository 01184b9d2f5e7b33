/*
 * Checks the pushes to A2A peers with a fake HTTP peer, a test database and vault, a fake clock
 * and a captured log. The tests register endpoints for task T-1, send events and compare the
 * requests that reached the peer. They cover the form of the updates, the choice of the task, the
 * handling of credentials and the refusal of a non-public address.
 */
#include "messaging/notify/a2a_backend.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "platform/config/testing.h"
#include "support/database.h"
#include "support/fake_clock.h"
#include "support/http_fake.h"
#include "support/log_capture.h"
#include "vault/testing.h"

namespace qv::notify {
namespace {

using ::testing::HasSubstr;

class A2APushTest : public ::testing::Test {
 protected:
  A2APushTest() { peer_.On("POST /{name}", 200); }

  void Register(std::string_view url, json::Object columns = {}) {
    columns.Merge(
        {{"config_id", crypto::NewUuid()}, {"peer_id", peer_id_}, {"task_id", task_}, {"url", url}});
    db_.Insert("a2a_push_configs", columns);
  }

  // The final flag and the metadata of the last push.
  std::string Pushed() const {
    const json::Value update = peer_.Last().JSON()["result"];
    return json::Encode(update["final"]) + json::Encode(update["metadata"]);
  }

  test::FakeClock clock_;
  // Takes its time from clock_, which must be declared first; the timestamp in the expected body
  // depends on it.
  const Context ctx_ = Context::Background(clock_);
  test::ScopedConfig config_;
  test::Database db_;
  test::ScopedVault vault_;
  test::LogCapture log_;
  test::HttpFake peer_;
  const int64_t peer_id_ = db_.Insert("a2a_peers", {{"name", "p"}, {"slug", "p"}, {"token_sha256", "x"}});
  const int64_t task_ = db_.InsertTask({{"task_key", "T-1"}, {"status", "verifying"}});
  // The fake peer listens on a non-public address, which the default client refuses, hence a plain
  // client here.
  const A2APushBackend push_{&db_.Pool(), log_.Logger(), httpx::Client(10s)};
};

TEST_F(A2APushTest, PushesTheFiveEventsItCarries) {
  EXPECT_FALSE(push_.SendTaskFailed(ctx_, {"T-1"})) << "no endpoint yet";
  // Together with the live endpoint it shows that one failed delivery neither stops the others nor
  // makes the send false.
  Register(test::UnreachableURL());
  Register(peer_.URL("/a"));

  EXPECT_TRUE(push_.SendTaskStateChanged(ctx_, {"T-1", true}));
  // The state is "working" although the event is final: it is read from the row, where T-1 is
  // verifying.
  EXPECT_EQ(peer_.Last().Body,
            R"({"jsonrpc":"2.0","result":{"contextId":"no-repo","final":true,"kind":"status-update",)"
            R"("status":{"state":"working","timestamp":"2026-03-02T12:00:00Z"},"taskId":")" +
                std::to_string(task_) + R"("}})");
  EXPECT_THAT(log_.Text(), HasSubstr("a2a push delivery failed"));

  // 42 with two decimal places, so 0.42 in the metadata.
  const Decimal cost(42, 2);
  push_.SendTaskSuccess(ctx_, {"T-1", "branch", "http://pr", 1, 2, cost, 3});
  EXPECT_EQ(Pushed(), R"(true{"attempts":1,"costUsd":0.42,"durationMs":3,"prUrl":"http://pr","turns":2})");
  push_.SendTaskFailed(ctx_, {"T-1", "app", "boom", 2, cost});
  EXPECT_EQ(Pushed(), R"(true{"attempts":2,"costUsd":0.42})");
  push_.SendBudgetExceeded(ctx_, {"T-1", "app", "over", cost});
  EXPECT_EQ(Pushed(), R"(false{"costUsd":0.42,"reason":"over"})");
  push_.SendPreflightBlocked(ctx_, {"T-1", std::vector<Violation>(12)});
  EXPECT_EQ(Pushed(), R"(false{"reason":"pr_preflight","violations":)" +
                          json::Encode(std::vector<std::string>(10, "unknown")) + "}");
  EXPECT_FALSE(push_.SendTaskStart(ctx_, {"T-1"}));
  // State change, success, failure, budget and preflight make five. The first failure had no
  // endpoint, and a task start is not pushed.
  EXPECT_EQ(peer_.Count(), 5U);
}

// A key is unique only within a repository: the peer of an older task that shares the key hears nothing of
// the newest one, whose events these are.
TEST_F(A2APushTest, OnlyTheNewestTaskOfTheKeyIsPushed) {
  Register(peer_.URL("/older"));
  const int64_t newest =
      db_.InsertTask({{"task_key", "T-1"}, {"repo_id", db_.InsertRepo()}, {"status", "running"}});
  // The endpoint hangs on the older T-1, so the newest one has none to push to.
  EXPECT_FALSE(push_.SendTaskStateChanged(ctx_, {"T-1", false}));
  EXPECT_EQ(peer_.Count(), 0U);

  // Written out because Register ties its rows to task_, the older task.
  db_.Insert("a2a_push_configs", {{"config_id", crypto::NewUuid()},
                                  {"peer_id", peer_id_},
                                  {"task_id", newest},
                                  {"url", peer_.URL("/newest")}});
  EXPECT_TRUE(push_.SendTaskStateChanged(ctx_, {"T-1", false}));
  EXPECT_EQ(peer_.Count(), 1U);
  EXPECT_EQ(peer_.Last().JSON()["result"]["taskId"].String(), std::to_string(newest));
}

TEST_F(A2APushTest, OnlyAPeersSecretIsResolved) {
  vault_.Put("peer:p/SECRET", "the-peers-own");
  vault_.Put("global/ANTHROPIC_API_KEY", "the-operators-key");
  // Three endpoints hear of one event: a plain token with a peer's secret, a missing secret with a
  // plain key, and two references that name no peer's secret. Headers for values that resolve to
  // nothing must be absent, not empty.
  Register(peer_.URL("/own"),
           {{"token", "plain-token"}, {"auth_scheme", "Bearer"}, {"auth_secret", "vault:peer:p/SECRET"}});
  Register(peer_.URL("/key"),
           {{"token", "vault:peer:p/GONE"}, {"auth_scheme", "apikey"}, {"auth_secret", "plain-key"}});
  Register(peer_.URL("/thief"), {{"token", "vault:global/ANTHROPIC_API_KEY"},
                                 {"auth_scheme", "bearer"},
                                 {"auth_secret", " vault: global/ANTHROPIC_API_KEY"}});
  EXPECT_TRUE(push_.SendTaskFailed(ctx_, {"T-1"}));

  EXPECT_EQ(peer_.Last("/own").Header("Authorization"), "Bearer the-peers-own");
  EXPECT_EQ(peer_.Last("/own").Header("X-A2A-Notification-Token"), "plain-token");
  EXPECT_EQ(peer_.Last("/key").Header("X-API-Key"), "plain-key");
  EXPECT_FALSE(peer_.Last("/key").Headers.Has("X-A2A-Notification-Token"));
  EXPECT_FALSE(peer_.Last("/thief").Headers.Has("X-A2A-Notification-Token"));
  EXPECT_FALSE(peer_.Last("/thief").Headers.Has("Authorization"));
  // Resolving registered the plain token as well, so the redactor now knows it by name.
  EXPECT_EQ(vault::Redact("plain-token").Text, "[A2A_TOKEN:secret]");
}

TEST_F(A2APushTest, RefusesAnEndpointThatIsNotPublic) {
  Register(peer_.URL("/a"));
  // Built without a client, so the default for public addresses applies and the fake peer gets no
  // request.
  EXPECT_FALSE(A2APushBackend(&db_.Pool(), log_.Logger()).SendTaskFailed(ctx_, {"T-1"}));
  EXPECT_EQ(peer_.Count(), 0U);
  EXPECT_THAT(log_.Text(), HasSubstr("non-public address"));
}

}  // namespace
}  // namespace qv::notify
