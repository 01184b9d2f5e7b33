/*
 * Drives the message routes over HTTP against a test database, as a client with the token and as
 * one without. The tests send through one client and read through the other, then check the stored
 * rows where the answer alone would not show the effect.
 */
#include "api/messages/routes.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "api/testing.h"

namespace qv::api::messages {
namespace {

// Gives each test a running task AB-1 and two clients of the same server. The agent client is
// derived from the operator's, so it must be declared after it.
class MessagesTest : public test::RouteTest {
 protected:
  test::ApiResponse Send(const test::ApiClient& api, std::string_view from, std::string_view body) const {
    return api.Post(fmt::format("/internal/tasks/{}/messages/send", from), body);
  }

  const int64_t task_ = db_.InsertTask({{"task_key", "AB-1"}, {"status", "running"}});
  const test::ApiClient operator_ = Serve(Register);
  const test::ApiClient agent_ = operator_.WithoutToken();
};

TEST_F(MessagesTest, AgentAndOperatorTalkThroughSendInboxAndThread) {
  const test::ApiResponse sent = Send(agent_, "AB-1", R"({"to_task_key":"user","body":"which branch?"})");
  ASSERT_EQ(sent.Status, 200) << sent.Body;
  EXPECT_EQ(sent.JSON()["ok"], true);
  // The receiver "user" was accepted as another name for "operator", and the answer shows the name
  // it was resolved to.
  EXPECT_EQ(sent.JSON()["message"]["to_task_key"], "operator");
  EXPECT_EQ(sent.JSON()["message"]["kind"], "note");
  EXPECT_TRUE(sent.JSON()["message"]["subject"].IsNull());

  // A null subject is accepted like one left out.
  ASSERT_EQ(Send(operator_, "operator",
                 R"({"to_task_key":"AB-1","body":"main","kind":"response",)"
                 R"("subject":null,"payload":{"x":1}})")
                .Status,
            200);
  const json::Value inbox = agent_.Get("/internal/tasks/AB-1/messages/inbox").JSON();
  EXPECT_EQ(inbox["count"], 1);
  EXPECT_EQ(inbox["messages"][0]["body"], "main");
  EXPECT_EQ(inbox["messages"][0]["payload"]["x"], 1);
  // This read marks the message, yet still shows it as unread: the answer holds the state before
  // the marking. The next read therefore finds 0, and include_read=1 brings the message back.
  EXPECT_TRUE(inbox["messages"][0]["read_at"].IsNull());
  EXPECT_EQ(agent_.Get("/internal/tasks/AB-1/messages/inbox").JSON()["count"], 0);
  EXPECT_EQ(agent_.Get("/internal/tasks/AB-1/messages/inbox?include_read=1").JSON()["count"], 1);

  // A limit that is not a number is not refused; the default of the route applies.
  const json::Value thread = agent_.Get("/internal/tasks/AB-1/messages/thread?limit=x").JSON();
  EXPECT_EQ(thread["count"], 2);
  // The thread runs from oldest to newest, so the question stands before the reply.
  EXPECT_EQ(thread["messages"][0]["body"], "which branch?");
  EXPECT_EQ(agent_.Get("/internal/sessions/list").JSON()["sessions"][0]["task_key"], "AB-1");
}

TEST_F(MessagesTest, OnlyTheTokenPostsAsOperatorOrHarness) {
  for (const char* sender : {"operator", "harness"}) {
    EXPECT_EQ(Send(agent_, sender, R"({"to_task_key":"AB-1","body":"go ahead"})").Refusal(),
              "401 missing or invalid X-Internal-Token")
        << sender;
    EXPECT_EQ(Send(agent_.WithToken("wrong"), sender, R"({"to_task_key":"AB-1","body":"x"})").Status, 401);
    EXPECT_EQ(Send(operator_, sender, R"({"to_task_key":"AB-1","body":"go ahead"})").Status, 200) << sender;
  }
  EXPECT_EQ(Send(agent_, "CD-2", R"({"to_task_key":"AB-1","body":"from a peer"})").Status, 200);
  // One message each from operator, harness and CD-2; the four refused posts stored nothing.
  EXPECT_EQ(db_.Count("task_messages"), 3);

  // The server is already running; the edit takes effect because Send reads the current settings
  // on each request.
  config_.Edit([](config::Settings& settings) { settings.InternalAPIToken.clear(); });
  EXPECT_EQ(Send(agent_, "operator", R"({"to_task_key":"AB-1","body":"no token configured"})").Status, 200);
}

TEST_F(MessagesTest, BadBodiesAndSendErrorsAreRefused) {
  // "[1]" is valid JSON but no object, and 7 is no string; both are refused like text that does
  // not parse.
  for (const char* body : {"", "not json", "[1]", R"({"to_task_key":"AB-1","body":7})"}) {
    EXPECT_EQ(Send(agent_, "AB-1", body).Refusal(), "422 invalid request body") << body;
  }
  // An empty kind is present, so it does not become "note" but reaches the bus and is refused
  // there with 400.
  EXPECT_EQ(Send(agent_, "AB-1", R"({"to_task_key":"user","body":"x","kind":""})").Refusal(),
            "400 invalid kind ''; expected one of {'handoff', 'note', 'request', 'response'}");
  EXPECT_EQ(Send(agent_, "AB-1", R"({"to_task_key":"user","body":"  "})").Refusal(),
            "400 body cannot be empty");
  EXPECT_EQ(db_.Count("task_messages"), 0);
}

TEST_F(MessagesTest, QueryFlagsKnowOnlyTheirSpellings) {
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Send(operator_, "operator", R"({"to_task_key":"AB-1","body":"m"})").Status, 200);
  // Returns two of the three messages and marks neither, so all three are still unread for the
  // next request, which marks one and leaves 2.
  EXPECT_EQ(agent_.Get("/internal/tasks/AB-1/messages/inbox?mark_read=off&limit=2").JSON()["count"], 2);
  EXPECT_EQ(agent_.Get("/internal/tasks/AB-1/messages/inbox?mark_read=TRUE&limit=1").JSON()["count"], 1);
  EXPECT_EQ(db_.Count("task_messages WHERE read_at IS NULL"), 2)
      << "TRUE is no spelling, so the default marks";
  // A limit of 0 is taken literally and not replaced by the default, and the list is an empty
  // array, not null.
  EXPECT_EQ(agent_.Get("/internal/tasks/AB-1/messages/inbox?limit=0").JSON(),
            (json::Object{{"count", 0}, {"messages", json::Array()}}));
}

TEST_F(MessagesTest, WithoutDatabaseEveryRouteSaysSo) {
  // Sent as AB-1, which needs no token, so the request gets as far as the database check.
  const test::ApiClient api = ServeWithoutDatabase(Register);
  EXPECT_EQ(Send(api, "AB-1", R"({"to_task_key":"user","body":"x"})").Refusal(),
            "503 database not configured");
  for (const char* path : {"/internal/tasks/AB-1/messages/inbox", "/internal/tasks/AB-1/messages/thread",
                           "/internal/sessions/list"}) {
    EXPECT_EQ(api.Get(path).Refusal(), "503 database not configured") << path;
  }
}

// The operator writing to a parked step task lets its workflow run again; an agent's message does not.
TEST_F(MessagesTest, OperatorMessageRevivesTheHeldWorkflowOfItsTask) {
  const int64_t flow =
      db_.Get(R"(INSERT INTO workflows (key, title, template, status, status_detail, definition, state)
                                  VALUES ('WF-1', 'w', 'feature', 'parked', '{"kind": "operator_park"}', '[]', '{}')
                                  RETURNING id)");
  db_.Exec("UPDATE tasks SET workflow_id = $1 WHERE id = $2", flow, task_);
  // Queries the row anew at each call, so the same lambda shows the status before and after a
  // message.
  const auto status = [&] {
    return db_.Get<std::string>("SELECT status FROM workflows WHERE id = $1", flow);
  };
  // The same receiver as below but another sender, which shows that the sender decides whether the
  // workflow resumes.
  ASSERT_EQ(Send(agent_, "CD-2", R"({"to_task_key":"AB-1","body":"hi"})").Status, 200);
  EXPECT_EQ(status(), "parked");
  ASSERT_EQ(Send(operator_, "operator", R"({"to_task_key":"AB-1","body":"go on"})").Status, 200);
  EXPECT_EQ(status(), "running");
  EXPECT_EQ(db_.Get<std::string>("SELECT status_detail->>'task_key' FROM workflows WHERE id = $1", flow),
            "AB-1");
}

}  // namespace
}  // namespace qv::api::messages
