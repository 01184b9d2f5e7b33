#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/assistant/routes.h"
#include "api/testing.h"
#include "assistant/chat/sessions.h"
#include "os/fs.h"
#include "skills/format/testing.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/scripted_agent.h"
#include "vault/testing.h"

namespace qv::api::assistant {
namespace {

using ::testing::HasSubstr;

std::string Outputs(const std::vector<json::Value>& events, std::string_view type = "action_output") {
  std::string text;
  for (const json::Value& event : events) {
    if (event["type"].String() == type) text += event["text"].String();
  }
  return text;
}

class AssistantActionsTest : public test::RouteTest {
 protected:
  AssistantActionsTest() {
    config_.Set("WEB_PORT", std::to_string(web_.Port()));
    web_.On("POST /api/tasks", 200, R"({"id": 41, "task_key": "WEB-C-FIX-1"})");
    web_.On("POST /api/tasks/{id}/enqueue", 200, R"({"ok": true})");
  }

  // Proposes in a session whose agent turn is running, and gives the card's id.
  std::string Propose(std::string_view kind, json::Object params, std::string_view session = "ask-1") {
    std::vector<json::Object> cards;
    const auto detach =
        chat::ProcessSessions().RegisterEmitter(session, [&](json::Object e) { cards.push_back(e); });
    const json::Value answer =
        api_.Post("/internal/assistant/actions",
                  json::Encode(
                      json::Object{{"session_id", session}, {"kind", kind}, {"params", std::move(params)}}))
            .JSON();
    detach();
    EXPECT_TRUE(answer["delivered"].Bool());
    EXPECT_EQ(cards.size(), 1u);
    return answer["action_id"].String();
  }

  std::vector<json::Value> Decide(std::string_view id, std::string_view body) {
    return api_.Post("/internal/assistant/actions/" + std::string(id) + "/decide", body).Events();
  }

  test::HttpFake web_;
  test::ApiClient api_ = Serve(RegisterActions);
};

TEST_F(AssistantActionsTest, AnApprovedCardWithEditedParametersCreatesAndQueuesTheTask) {
  const int64_t repo = db_.InsertRepo({{"name", "web"}});
  const std::string id = Propose("task_create", {{"title", "Fix it"}, {"repo_id", repo}, {"priority", 3}});
  EXPECT_EQ(api_.Post("/internal/assistant/actions/" + id + "/decide", R"({"decision": "reject",)").Refusal(),
            "422 invalid body: " + json::Parse(R"({"decision": "reject",)").error().Message());
  EXPECT_EQ(
      api_.Post("/internal/assistant/actions/" + id + "/decide", R"({"params": {"priority": 9}})").Refusal(),
      "400 priority must be 1 (critical) to 4 (low)");

  const std::vector<json::Value> events = Decide(
      id, R"({"params": {"priority": "2", "title": "Fix it well", "status": "done"}, "follow_up": true})");
  EXPECT_THAT(Outputs(events), HasSubstr("✓ Created task WEB-C-FIX-1 (id 41) and queued it."));
  EXPECT_EQ(events.front()["type"].String(), "session");
  EXPECT_EQ(events.back()["type"].String(), "done");
  EXPECT_THAT(Outputs(events, "notice"),
              HasSubstr("The action ran, but the agent conversation could not be resumed"));
  const std::vector<test::RecordedRequest> calls = web_.Requests();
  ASSERT_EQ(calls.size(), 2u);
  const json::Value created = calls[0].JSON();
  EXPECT_EQ(created["title"].String(), "Fix it well");
  EXPECT_EQ(created["priority"], json::Value(2));
  EXPECT_FALSE(created.Has("status"));
  EXPECT_EQ(calls[1].Target, "/api/tasks/41/enqueue");
  EXPECT_EQ(api_.Post("/internal/assistant/actions/" + id + "/decide").Refusal(),
            "404 this proposal was already approved");
}

TEST_F(AssistantActionsTest, ARejectionRunsNothingAndSaysSo) {
  const std::string id = Propose("task_cancel", {{"task_key", "WEB-1"}});
  const std::vector<json::Value> events = Decide(id, R"({"decision": "  REJECT "})");
  EXPECT_EQ(Outputs(events), "Rejected — nothing was run.\n");
  EXPECT_THAT(Outputs(events, "notice"), HasSubstr("Nothing ran"));
  EXPECT_THAT(Outputs(events, "notice"), Not(HasSubstr("The action ran")));
  EXPECT_TRUE(web_.Requests().empty());
  EXPECT_EQ(api_.Post("/internal/assistant/actions/" + id + "/decide").Refusal(),
            "404 this proposal was already rejected");
  EXPECT_EQ(api_.Post("/internal/assistant/actions/nope/decide").Refusal(),
            "404 that proposal is unknown or has expired — ask again and approve the new card");
}

TEST_F(AssistantActionsTest, ARejectionWhoseAgentCannotResumeStillSaysNothingRan) {
  test::ScriptedAgent agent;
  config_.Set("CLAUDE_BIN", agent.Path());
  const test::ScopedEnv mcp("QUORVANTELISK_MCP_BIN", config_.Root().Write("mcp", ""));
  agent.Always(test::Script().PrintErr("session gone").Exit(1));
  chat::ProcessSessions().Get("ask-gone");
  chat::ProcessSessions().RememberCLISession("ask-gone", "cli-9");
  const std::string id = Propose("task_cancel", {{"task_key", "WEB-1"}}, "ask-gone");
  const std::vector<json::Value> events = Decide(id, R"({"decision": "reject"})");
  ASSERT_EQ(agent.Calls().size(), 1u);
  EXPECT_THAT(Outputs(events, "notice"), HasSubstr("Nothing ran; the agent could not be resumed"));
  EXPECT_THAT(Outputs(events, "notice"), Not(HasSubstr("The action finished")));
  EXPECT_EQ(events.back()["type"].String(), "done");
  EXPECT_TRUE(web_.Requests().empty());
}

TEST_F(AssistantActionsTest, MemoryFeedbackReachesTheRouteWithIntegerIds) {
  test::HttpFake worker;
  config_.Set("WORKER_PORT", std::to_string(worker.Port()));
  worker.On("POST /internal/repos/{id}/memory/feedback", 200, R"({"ok": true})");
  const std::string id = Propose(
      "memory_feedback", {{"repo_id", "3"}, {"memory_id", " 5 "}, {"signal", "not_helpful"}, {"reason", ""}});
  EXPECT_THAT(Outputs(Decide(id, R"({"follow_up": false})")),
              HasSubstr("✓ Marked a memory in repository 3 not helpful."));
  const test::RecordedRequest call = worker.Last();
  EXPECT_EQ(call.Target, "/internal/repos/3/memory/feedback");
  EXPECT_EQ(call.JSON(), json::Value(json::Object{{"memory_id", 5}, {"signal", "not_helpful"}}));
  EXPECT_EQ(call.Header("X-Internal-Token"), kToken);
}

TEST_F(AssistantActionsTest, ProposalsAreCheckedBeforeTheyBecomeCards) {
  const auto refusal = [&](std::string body) {
    return api_.Post("/internal/assistant/actions", body).Refusal();
  };
  EXPECT_THAT(refusal("{"), testing::StartsWith("422 invalid body: "));
  EXPECT_EQ(
      refusal(R"({"session_id": "s", "kind": "task_run", "summary": ")" + std::string(9 << 20, 'x') + "\"}"),
      "413 request body too large: a body may hold at most 8 MiB");
  EXPECT_EQ(refusal(R"({"kind": "task_run"})"), "400 propose_action works only inside an Ask Agent session");
  EXPECT_THAT(refusal(R"({"session_id": "s", "kind": "Task_Run"})"),
              testing::StartsWith("400 unknown action kind \"Task_Run\" — this worker executes idea_create, "
                                  "mcp_server_add, memory_feedback,"));
  EXPECT_EQ(refusal(R"({"session_id": "s", "kind": " task_run ", "params": {"task_key": ""}})"),
            "400 a valid task_key is required");
  const json::Value quiet =
      api_.Post("/internal/assistant/actions", R"({"session_id": "idle", "kind": "vault_keygen"})").JSON();
  EXPECT_FALSE(quiet["delivered"].Bool());
  EXPECT_EQ(quiet["status"].String(), "awaiting_approval");
  for (const std::string path : {"/internal/assistant/actions", "/internal/assistant/actions/x/decide"}) {
    EXPECT_EQ(api_.WithoutToken().Post(path, "{}").Status, 401) << path;
  }
}

TEST_F(AssistantActionsTest, ASkillDraftIsCheckedAgainstTheStoredLibrariesWhenProposedAndWhenApproved) {
  test::WriteSkill(config_.Root(), "team/shared");
  db_.Insert("skill_sources", {{"name", "team"}, {"kind", "dir"}, {"location", config_.Root().Path("team")}});
  const std::string read_only =
      "400 \"shared\" comes from the \"team\" library and is read-only — propose a new name";
  EXPECT_EQ(
      api_.Post(
              "/internal/assistant/actions",
              R"({"session_id": "s", "kind": "skill_save", "params": {"name": "shared", "content": "Do it."}})")
          .Refusal(),
      read_only);

  const std::string id = Propose("skill_save", {{"name", "mine"}, {"content", "Do it."}});
  EXPECT_EQ(api_.Post("/internal/assistant/actions/" + id + "/decide", R"({"params": {"name": "shared"}})")
                .Refusal(),
            read_only);
  EXPECT_THAT(Outputs(Decide(id, R"({"follow_up": false})")), HasSubstr("✓ Skill /mine created ("));
}

// The scripts run under bash here, and under PowerShell on Windows.
class AssistantScriptUnixTest : public AssistantActionsTest {};

TEST_F(AssistantScriptUnixTest, AScriptStreamsItsLinesMaskedAndTheAgentResumes) {
  const test::ScopedSecrets secrets{{"global/TOKEN", "s3cr3t-value"}};
  config_.Root().Write("checkout/scripts/build.sh",
                       "echo building\necho token s3cr3t-value\necho \"args $*\"\n");
  const test::ScopedEnv root("QUORVANTELISK_ROOT", config_.Root().Path("checkout"));
  test::ScriptedAgent agent;
  config_.Set("CLAUDE_BIN", agent.Path());
  const test::ScopedEnv mcp("QUORVANTELISK_MCP_BIN", config_.Root().Write("mcp", ""));
  agent.Always(test::Script().Print(
      R"({"type":"stream_event","session_id":"cli-2","event":{"type":"content_block_delta","index":0,)"
      R"("delta":{"type":"text_delta","text":"It built."}}})"
      "\n"));
  chat::ProcessSessions().Get("ask-run");
  chat::ProcessSessions().RememberCLISession("ask-run", "cli-1");

  const std::string id = Propose("run_script", {{"script", "build:dev"}}, "ask-run");
  const std::vector<json::Value> events = Decide(id, "");
  const std::string output = Outputs(events);
  EXPECT_THAT(output, HasSubstr("building\ntoken [global/TOKEN]\nargs --dev\n"));
  EXPECT_THAT(output, HasSubstr("✓ build.sh completed (exit 0). Last lines:\nbuilding\n"));
  EXPECT_THAT(json::Encode(events), Not(HasSubstr("s3cr3t")));
  EXPECT_EQ(Outputs(events, "text_delta"), "It built.");
  const std::vector<test::AgentCall> calls = agent.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ArgAfter("--resume"), "cli-1");
  EXPECT_THAT(calls[0].Text(),
              HasSubstr("SYSTEM: the user APPROVED your proposed action `run_script` and it has now "
                        "been executed."));
  EXPECT_EQ(chat::ProcessSessions().CLISessionFor("ask-run"), "cli-2");
}

TEST_F(AssistantScriptUnixTest, OnlyAnApprovalWordRunsACardAndAnyOtherWordLeavesItPending) {
  config_.Root().Write("checkout/scripts/build.sh", "touch ran\n");
  const test::ScopedEnv root("QUORVANTELISK_ROOT", config_.Root().Path("checkout"));
  const std::string id = Propose("run_script", {{"script", "build:prod"}});
  const std::string decide = "/internal/assistant/actions/" + id + "/decide";
  for (const char* word : {"deny", "no", "cancel", "approve it", "REJECTED"}) {
    EXPECT_EQ(api_.Post(decide, json::Encode(json::Object{{"decision", word}})).Refusal(),
              fmt::format("400 unknown decision \"{}\" — send \"approve\" or \"reject\"", word));
  }
  EXPECT_FALSE(os::Exists(config_.Root().Path("checkout/ran")));
  EXPECT_THAT(Outputs(Decide(id, R"({"decision": " Approve ", "follow_up": false})")),
              HasSubstr("✓ build.sh completed (exit 0)"));
  EXPECT_TRUE(os::Exists(config_.Root().Path("checkout/ran")));
}

TEST_F(AssistantScriptUnixTest, AScriptIsHandedNoneOfTheWorkersSecretsAndWhatItPrintsHidesThem) {
  config_.Set("DATABASE_URL", "postgres://qv:database-pass-5150@127.0.0.1:1/qv");
  config_.SetEnv("INTERNAL_API_TOKEN", kToken);  // As in .env, which the script reads itself.
  config_.SetEnv("VAULT_ENCRYPTION_KEY", "vault-key-only-in-the-environment");
  config_.Root().Write("scripts/build.sh", "env | sed 's/^/env: /'\ncat \"$QUORVANTELISK_ENV_FILE\"\n");
  config_.Root().Write("scripts/restart.sh", "env | sed 's/^/env: /'\n");

  const std::vector<json::Value> events =
      Decide(Propose("run_script", {{"script", "build:dev"}}), R"({"follow_up": false})");
  const std::string output = Outputs(events);
  EXPECT_THAT(output, HasSubstr("env: QUORVANTELISK_ENV_FILE=" + config_.Root().Path(".env") + "\n"));
  EXPECT_THAT(output, HasSubstr("env: VAULT_ENCRYPTION_KEY=[VAULT_ENCRYPTION_KEY:secret]\n"));
  EXPECT_THAT(output, Not(HasSubstr("env: INTERNAL_API_TOKEN=")));
  EXPECT_THAT(output, HasSubstr("\nINTERNAL_API_TOKEN=[INTERNAL_API_TOKEN:secret]\n"));
  EXPECT_THAT(output, HasSubstr("\nDATABASE_URL=postgres://qv:[DATABASE_URL:secret]@127.0.0.1:1/qv\n"));
  for (const char* secret : {kToken.data(), "database-pass-5150", "vault-key-only-in-the-environment"}) {
    EXPECT_THAT(json::Encode(events), Not(HasSubstr(secret)));
  }

  // A script that takes the worker down writes to a log of its own.
  EXPECT_THAT(Outputs(Decide(Propose("run_script", {{"script", "restart"}}), R"({"follow_up": false})")),
              HasSubstr("restart.sh started detached"));
  const std::string log = config_.Root().Path("logs/deploy.log");
  ASSERT_TRUE(test::Eventually([&] { return os::ReadFile(log).value_or("").contains("env: PATH="); }));
  EXPECT_THAT(os::ReadFile(log).value_or(""), Not(HasSubstr("env: INTERNAL_API_TOKEN=")));
}

// The settings file holds the address as it is written, escapes and all, and the old vault keys as one list;
// a script may print either so, or take the list apart.
TEST_F(AssistantScriptUnixTest, WhatAScriptPrintsHidesAnEscapedDatabasePasswordAndEachOldVaultKey) {
  config_.Set("DATABASE_URL", "postgres://qv:pass%40word%2F5150@127.0.0.1:1/qv");
  config_.SetEnv("VAULT_ENCRYPTION_KEY_OLD", "first-old-vault-key, second-old-vault-key");
  config_.Root().Write("scripts/build.sh",
                       "cat \"$QUORVANTELISK_ENV_FILE\"\necho \"$VAULT_ENCRYPTION_KEY_OLD\" | tr , '\\n'\n");
  const std::vector<json::Value> events =
      Decide(Propose("run_script", {{"script", "build:dev"}}), R"({"follow_up": false})");
  const std::string output = Outputs(events);
  EXPECT_THAT(output, HasSubstr("\nDATABASE_URL=postgres://qv:[DATABASE_URL:secret]@127.0.0.1:1/qv\n"));
  EXPECT_THAT(output, HasSubstr("\n[VAULT_ENCRYPTION_KEY_OLD:secret]\n [VAULT_ENCRYPTION_KEY_OLD:secret]\n"));
  for (const char* secret : {"pass%40word", "pass@word", "word%2F5150", "old-vault-key"}) {
    EXPECT_THAT(json::Encode(events), Not(HasSubstr(secret)));
  }
}

TEST_F(AssistantScriptUnixTest, TheBackupCardIsRefusedWhileItsArchiveWouldHaveNoPassphrase) {
  config_.Root().Write("scripts/quorvantelisk-backup.sh", "echo \"args $*\"\n");
  const std::string propose = R"({"session_id": "s", "kind": "run_script", "params": {"script": "backup"}})";
  const std::string refusal = api_.Post("/internal/assistant/actions", propose).Refusal();
  EXPECT_THAT(refusal,
              testing::StartsWith("400 no backup passphrase is set, so the archive would not be protected"));
  EXPECT_THAT(refusal, HasSubstr("set BACKUP_PASSPHRASE"));

  config_.Set("BACKUP_PASSPHRASE", "a long passphrase");
  const std::string id = Propose("run_script", {{"script", "backup"}});
  config_.Set("BACKUP_PASSPHRASE", "");
  const std::string refused = Outputs(Decide(id, R"({"follow_up": false})"));
  EXPECT_THAT(refused, HasSubstr("✗ no backup passphrase is set"));
  EXPECT_THAT(refused, Not(HasSubstr("args")));

  const test::ScopedEnv passphrase("QUORVANTELISK_BACKUP_PASSPHRASE", "another long passphrase");
  EXPECT_THAT(Outputs(Decide(Propose("run_script", {{"script", "backup"}}), R"({"follow_up": false})")),
              HasSubstr("args --without-key\n"));
}

// The backup program reads the secrets file, not the vault's table, so a passphrase kept there is handed to
// it.
TEST_F(AssistantScriptUnixTest, TheBackupCardHandsItsScriptAPassphraseThatOnlyTheVaultsTableHolds) {
  config_.Root().Write("scripts/quorvantelisk-backup.sh",
                       "echo \"passphrase $QUORVANTELISK_BACKUP_PASSPHRASE\"\n");
  config_.SetVault("BACKUP_PASSPHRASE", "a passphrase in the vault");
  const std::vector<json::Value> events =
      Decide(Propose("run_script", {{"script", "backup"}}), R"({"follow_up": false})");
  EXPECT_THAT(Outputs(events), HasSubstr("\npassphrase [BACKUP_PASSPHRASE:secret]\n"));
  EXPECT_THAT(json::Encode(events), Not(HasSubstr("a passphrase in the vault")));
}

}  // namespace
}  // namespace qv::api::assistant
