/*
 * Pins the tool table, the requests that tools send and the refusals they give locally, in the Ask
 * panel and for remote peers. Tests pick the mode through a settings callback, script routes on
 * the fake worker or web server, call tools as a client would, and then read the last request or
 * the request counts. A count of zero shows that a refusal came before any network call. Refusals
 * are compared as {"error": ...} objects, while schema failures are JSON-RPC errors and need Raw
 * to be seen. The artifact test also depends on real folders, the working directory and TASK_KEY.
 */
#include "bridges/mcp/tools.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "bridges/mcp/testing.h"
#include "os/fs.h"
#include "os/system.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::bridges::mcp {
namespace {

using ::testing::ElementsAreArray;

// The session id alone is enough to make task_create and its like propose instead of act; the
// transport keeps its default.
void AskPanel(Settings& settings) { settings.AssistantSession = "ask-9"; }
// The remote tests pair this transport with a Peer token on each call.
void Remote(Settings& settings) { settings.Transport = "streamable-http"; }

// Order counts as well as membership: the checks after the list pick tools by position, so a tool
// inserted in the middle shifts them too.
TEST(McpToolTableTest, FortyTwoToolsInTheirOrderWithStrictSchemas) {
  test::ToolServer tools;
  std::vector<std::string> names;
  for (const auto& tool : tools.Server->Tools()) names.push_back(tool.Name);
  EXPECT_THAT(names, ElementsAreArray<std::string>({"wake_digest",
                                                    "artifact_save",
                                                    "task_scope",
                                                    "memory_search",
                                                    "repo_map",
                                                    "code_search",
                                                    "doc_search",
                                                    "corpus_stats",
                                                    "corpus_ingest",
                                                    "memory_save",
                                                    "memory_feedback",
                                                    "task_options",
                                                    "skill_list",
                                                    "skill_read",
                                                    "skill_propose",
                                                    "backlog_read",
                                                    "corpus_search_all",
                                                    "session_search",
                                                    "vault_status",
                                                    "setup_scan",
                                                    "propose_action",
                                                    "task_create",
                                                    "task_run",
                                                    "task_list",
                                                    "task_status",
                                                    "task_output",
                                                    "task_cancel",
                                                    "task_diff",
                                                    "log_tail",
                                                    "analytics_summary",
                                                    "repo_list",
                                                    "template_list",
                                                    "workflow_template_list",
                                                    "schedule_list",
                                                    "mcp_server_list",
                                                    "task_continue",
                                                    "task_retry",
                                                    "idea_create",
                                                    "template_create",
                                                    "workflow_template_create",
                                                    "workflow_start",
                                                    "mcp_server_add"}));
  // Position 26, counted from zero, is task_cancel; position 21, used below, is task_create.
  const auto& cancel = tools.Server->Tools()[26];
  EXPECT_EQ(cancel.Annotations->DestructiveHint, true);
  // The schema is compared whole, so an extra property or a lost requirement fails here.
  // additionalProperties: false is what turns an unknown argument, such as color in the next test,
  // into a protocol error.
  EXPECT_EQ(
      cancel.InputSchema,
      json::Value(json::Object{{"type", "object"},
                               {"properties", json::Object{{"task_key", json::Object{{"type", "string"}}}}},
                               {"required", json::Array{"task_key"}},
                               {"additionalProperties", false}}));
  // No panel session is set in this test, yet the panel paragraph still closes the description.
  EXPECT_THAT(tools.Server->Tools()[21].Description, ::testing::EndsWith("resumed with the outcome."));
}

TEST(McpToolTableTest, ACallThatFailsItsSchemaReachesNoRoute) {
  test::ToolServer tools;
  // In turn: the required query is missing, query is a number, limit is a fraction, and an
  // argument is unknown.
  const json::Value bad[] = {
      json::Object{},
      json::Object{{"query", 5}},
      json::Object{{"query", "x"}, {"limit", 1.5}},
      json::Object{{"query", "x"}, {"color", "red"}},
  };
  for (const auto& arguments : bad) {
    const auto answer = tools.Raw("memory_search", arguments);
    ASSERT_TRUE(answer.Error) << json::Encode(arguments);
    EXPECT_EQ(answer.Error->Code, jsonrpc::kInvalidParams);
  }
  // An unknown tool name gets the same error code as bad arguments.
  EXPECT_EQ(tools.Raw("no_such_tool", json::Object{}).Error->Code, jsonrpc::kInvalidParams);
  // The list itself is well formed but its second element is a string, so the elements must be
  // checked along with the list.
  const auto deps =
      tools.Raw("task_create", json::Object{{"title", "x"}, {"depends_on", json::Array{1, "2"}}});
  EXPECT_TRUE(deps.Error);
  // Shows that the schema check runs before a handler does: even task_create, which otherwise asks
  // the worker for a key first, sent nothing.
  EXPECT_EQ(tools.Worker.Count(), 0);
}

TEST(McpAgentToolsTest, QueriesAndBodiesAsTheWorkerReadsThem) {
  test::ToolServer tools([](Settings& settings) {
    settings.RepoID = "3";
    settings.Agent = "claude";
  });
  // One catch-all answer is enough, because the checks look at the outgoing requests and not at
  // what the worker says.
  tools.Worker.On("/", 200, R"({"ok": true})");

  tools.Call("memory_search", {{"query", "auth flow"}});
  // The repository comes from the settings, as the call names none. The missing kind is still
  // sent, as an empty value, and limit falls back to 8.
  EXPECT_EQ(tools.Worker.Last().Target, "/internal/repos/3/memory/search?kind=&limit=8&q=auth+flow");
  tools.Call("repo_map");
  EXPECT_EQ(tools.Worker.Last().Target, "/internal/repos/3/repo-map?max_chars=8000");
  tools.Call("corpus_ingest", {{"kind", ""}});
  // An empty kind is treated like a missing one here and becomes code.
  EXPECT_EQ(tools.Worker.Last().JSON(), json::Value(json::Object{{"kind", "code"}, {"full", false}}));
  tools.Call("memory_save", {{"content", "Use the pool"}, {"topic", ""}});
  // Two kinds of nothing: the missing kind goes out as an empty string, while the empty topic
  // becomes null. The agent is the one from the settings.
  EXPECT_EQ(tools.Worker.Last().JSON(),
            json::Value(json::Object{
                {"content", "Use the pool"}, {"kind", ""}, {"topic", nullptr}, {"agent", "claude"}}));
  tools.Call("memory_feedback", {{"signal", "stale"}, {"memory_id", 4}, {"reason", "  "}});
  // A reason made of blanks is left out of the body altogether, not sent as null.
  EXPECT_EQ(tools.Worker.Last().JSON(), json::Value(json::Object{{"signal", "stale"}, {"memory_id", 4}}));
  tools.Call("skill_read", {{"name", "  Code-Review "}});
  // The name is trimmed and lowercased before it goes into the path.
  EXPECT_EQ(tools.Worker.Last().Path, "/internal/skills/code-review");
  tools.Call("skill_propose", {{"name", " Lint "}, {"skill_md", "---\nname: lint\n---\n"}, {"summary", " "}});
  // A blank summary is replaced by one built from the cleaned name, so " Lint " gives "Save skill
  // /lint". Without a panel session there is no session_id to send.
  EXPECT_EQ(tools.Worker.Last().JSON()["summary"].String(), "Save skill /lint");
  EXPECT_FALSE(tools.Worker.Last().JSON().Has("session_id"));
  tools.Call("task_output", {{"task_key", "AB/1?x"}});
  // The key has to stay a single path segment. Unescaped, its slash would start a new segment and
  // its question mark would start the query. Omitted lines become 120.
  EXPECT_EQ(tools.Worker.Last().Target, "/internal/tasks/AB%2F1%3Fx/log?lines=120");
  tools.Call("log_tail", {{"source", " Worker "}, {"lines", 5000}});
  // The request for 5000 lines is lowered to 400 rather than refused.
  EXPECT_EQ(tools.Worker.Last().Target, "/internal/logs/worker/tail?lines=400");
  // An empty task_key counts as a missing one.
  EXPECT_EQ(tools.Call("log_tail", {{"source", "task"}, {"task_key", ""}}),
            test::ErrorOf("log_tail source=task needs task_key"));
  // The tool is registered outside the panel too and answers there with this refusal.
  EXPECT_EQ(tools.Call("mcp_server_add", {{"name", "x"}}),
            test::ErrorOf("mcp_server_add runs only from the Ask Agent panel, where the user approves it"));
}

TEST(McpTaskToolsTest, CreateLocallyFallsBackToItsOwnKeyAndSendsTheFolder) {
  test::ToolServer tools([](Settings& settings) { settings.Agent = "codex"; }, "/work/my-repo");
  // With key generation failing and the repository unknown to the worker, one call exercises both
  // fallbacks: a key made locally, and repo_path sent in place of repo_id.
  tools.Worker.On("POST /internal/generate-task", 500, "down");
  tools.Worker.On("GET /internal/repos/resolve", 404, "");
  tools.Worker.On("POST /internal/tasks/create", 200,
                  R"({"task_id": 9, "task_key": "MR-C-FIX-LOGIN-1", "status": "pending", "enqueued": true})");
  const json::Value answer =
      tools.Call("task_create", {{"title", "Fix login"}, {"depends_on", json::Array{4}}});
  EXPECT_EQ(answer["task_id"].Int(), 9);
  const json::Value body = tools.Worker.Last("POST /internal/tasks/create").JSON();
  // The worker's generate-task answered 500, so this key was made without it, from the folder
  // my-repo and the title "Fix login".
  EXPECT_EQ(body["task_key"].String(), "MR-C-FIX-LOGIN-1");
  EXPECT_EQ(body["repo_path"].String(), "/work/my-repo");
  EXPECT_FALSE(body.Has("repo_id"));
  // The vendor keeps its default although the calling agent is codex; the agent's name appears in
  // created_by instead.
  EXPECT_EQ(body["agent_vendor"].String(), "anthropic");
  EXPECT_EQ(body["git_flow"].String(), "branch");
  EXPECT_EQ(body["priority"].Int(), 3);
  EXPECT_TRUE(body["enqueue"].Bool());
  EXPECT_TRUE(body["claude_model"].IsNull());
  EXPECT_EQ(body["depends_on"], json::Value(json::Array{4}));
  EXPECT_EQ(body["created_by"].String(), "mcp:codex");
  // Without a description, the title is sent as the text to make a key from.
  EXPECT_EQ(tools.Worker.Last("POST /internal/generate-task").JSON(),
            json::Value(json::Object{{"description", "Fix login"}, {"task_type", "coding"}}));

  tools.Worker.On("POST /internal/tasks/{key}/run", 200, R"({"ok": true})");
  tools.Call("task_run", {{"task_key", "MR-C-FIX-LOGIN-1"}});
  // The key in the path is all that a run needs, so the body must be empty.
  EXPECT_EQ(tools.Worker.Last().Body, "");
}

TEST(McpTaskToolsTest, TheAskPanelOnlyProposes) {
  test::ToolServer tools(AskPanel);
  tools.Worker.On("POST /internal/generate-task", 200, R"({"task_key": "DEMO-C-ADD-1"})");
  tools.Worker.On("GET /internal/repos/resolve", 200, R"({"repo_id": 2})");
  // In the panel, tools that act file a proposal here instead, and the worker's answer is handed
  // back as the tool's result.
  tools.Worker.On("POST /internal/assistant/actions", 200, R"({"status": "awaiting_approval"})");

  EXPECT_EQ(
      tools.Call("task_create",
                 {{"title", std::string(130, 't')}, {"depends_on", json::Array{4}}, {"description", ""}}),
      json::Value(json::Object{{"status", "awaiting_approval"}}));
  // The title has 130 letters: the summary keeps 120 of them, while params carry it whole. The key
  // and the repository are looked up before the proposal is filed. The empty description and
  // depends_on do not appear in params.
  EXPECT_EQ(tools.Worker.Last().JSON(),
            json::Value(json::Object{{"kind", "task_create"},
                                     {"summary", "Create task: " + std::string(120, 't')},
                                     {"session_id", "ask-9"},
                                     {"params", json::Object{{"title", std::string(130, 't')},
                                                             {"task_key", "DEMO-C-ADD-1"},
                                                             {"task_type", "coding"},
                                                             {"repo_id", 2}}}}));
  tools.Call("memory_save", {{"content", "c"}, {"kind", ""}});
  // A proposal drops an empty kind, whereas the direct call tested earlier sends the field empty.
  EXPECT_EQ(tools.Worker.Last().JSON()["params"],
            json::Value(json::Object{{"repo_id", 2}, {"content", "c"}}));
  EXPECT_EQ(tools.Worker.Last().JSON()["summary"].String(), "Save a note to memory");
  tools.Call("task_continue", {{"task_key", "AB-1"}, {"message", std::string(300, 'm')}});
  // All 300 letters must survive, since a shortening meant for the summary would change the
  // message itself here.
  EXPECT_EQ(tools.Worker.Last().JSON()["params"]["message"].String().size(), 300u);
  tools.Call("propose_action", {{"kind", "vault_keygen"}, {"summary", "s"}});
  EXPECT_EQ(tools.Worker.Last().JSON()["session_id"].String(), "ask-9");
  // Covers the whole test: after all the calls above, nothing was created directly.
  EXPECT_EQ(tools.Worker.Count("POST /internal/tasks/create"), 0);
  EXPECT_EQ(tools.Web.Count(), 0);
}

TEST(McpRemoteToolsTest, PeersAreRefusedHostToolsAndTaskRun) {
  test::ToolServer tools(Remote);
  // Two repositories, so that a call without repo_id is ambiguous and the server has to ask for
  // one.
  const auto peer = test::ToolServer::Peer({3, 7});
  EXPECT_EQ(tools.Call("skill_list", {}, &peer),
            test::ErrorOf("skill_list is not available to remote peers"));
  EXPECT_EQ(tools.Call("repo_list", {}, &peer), test::ErrorOf("repo_list is not available to remote peers"));
  // task_run has its own wording, which points the peer to the tool it may use instead.
  EXPECT_EQ(tools.Call("task_run", {{"task_key", "AB-1"}}, &peer),
            test::ErrorOf("task_run is not available to remote peers — use task_create to submit new work"));
  EXPECT_EQ(
      tools.Call("memory_search", {{"query", "x"}}, &peer),
      test::ErrorOf("not authorized: repo_id is required — this credential covers multiple repos: [3 7]"));
  // Repository 3 is covered and 9 is not; one uncovered id refuses the whole list instead of being
  // filtered out.
  EXPECT_EQ(tools.Call("corpus_search_all", {{"query", "x"}, {"repo_ids", "3, 9"}}, &peer),
            test::ErrorOf("not authorized: not authorized for repo_id 9; this credential covers [3 7]"));
  // The worker reads a list of blanks as no list at all, and would search every repository.
  EXPECT_EQ(tools.Call("corpus_search_all", {{"query", "x"}, {"repo_ids", " , "}}, &peer),
            test::ErrorOf("not authorized: not authorized for repo_id ; this credential covers [3 7]"));
  // Must stay ahead of the successful calls below, which raise the count.
  EXPECT_EQ(tools.Worker.Count(), 0);

  tools.Worker.On("/", 200, "{}");
  tools.Call("corpus_search_all", {{"query", "x"}}, &peer);
  // Leaving the list out does not mean every repository: the peer's own list, 3 and 7, is filled
  // in.
  EXPECT_EQ(tools.Worker.Last().Query("repo_ids"), "3,7");
  tools.Call("corpus_search_all", {{"query", "x"}, {"repo_ids", " 7 "}}, &peer);
  EXPECT_EQ(tools.Worker.Last().Query("repo_ids"), "7");
  tools.Call("memory_save", {{"content", "c"}, {"repo_id", 7}}, &peer);
  // The note is signed with the peer's slug, while the request to the worker carries the bridge's
  // own token and not the peer's.
  EXPECT_EQ(tools.Worker.Last().JSON()["agent"].String(), "a2a:crm-bot");
  EXPECT_EQ(tools.Worker.Last().Header("X-Internal-Token"), "worker-token");
  // No session id goes out, so no peer can raise an approval card in anyone's panel.
  test::ToolServer panel([](Settings& settings) {
    // Both modes are set at once, with "http" as the transport this time: being remote wins, and
    // the configured session id is held back.
    settings.Transport = "http";
    settings.AssistantSession = "ask-9";
  });
  panel.Worker.On("/", 200, "{}");
  panel.Call("propose_action", {{"kind", "vault_keygen"}, {"summary", "s"}}, &peer);
  EXPECT_FALSE(panel.Worker.Last().JSON().Has("session_id"));
}

TEST(McpRemoteToolsTest, TaskCallsGoToTheGatewayUnderThePeersToken) {
  test::ToolServer tools(Remote);
  const auto peer = test::ToolServer::Peer({3});
  tools.Web.On("POST /api/kelm/a2a", 200, R"({"result": {"ok": true}})");
  tools.Worker.On("POST /internal/generate-task", 200, R"({"task_key": "CRM-C-ADD-1"})");
  tools.Call("task_list", {{"status", "failed"}}, &peer);
  // The status filter is not passed on; params hold just the default limit of 20.
  EXPECT_EQ(tools.Web.Last().JSON()["params"], json::Value(json::Object{{"limit", 20}}));
  tools.Call("task_create", {{"title", "Add export"}, {"repo_id", 3}, {"agent_vendor", "openai"}}, &peer);
  EXPECT_EQ(tools.Web.Last().JSON()["method"].String(), "message/send");
  // The worker still makes the key, which here ends up in messageId as "mcp-" plus CRM-C-ADD-1.
  // The given agent_vendor is absent from the metadata, and the title serves as the message text
  // because there is no description.
  EXPECT_EQ(
      tools.Web.Last().JSON()["params"],
      json::Value(json::Object{
          {"message",
           json::Object{{"role", "user"},
                        {"messageId", "mcp-CRM-C-ADD-1"},
                        {"parts", json::Array{json::Object{{"kind", "text"}, {"text", "Add export"}}}},
                        {"metadata",
                         json::Object{{"taskType", "coding"}, {"title", "Add export"}, {"repoId", 3}}}}}}));
  // This is the token kept in the peer's TokenInfo, so the gateway sees the caller's own
  // credential.
  EXPECT_EQ(tools.Web.Last().Header("Authorization"), "Bearer peer-token");
  EXPECT_EQ(tools.Worker.Count("POST /internal/tasks/create"), 0);
}

TEST(McpArtifactToolTest, FilesOnlyOwnRegularFilesInsideTheWorkingFolder) {
  const test::TempDir folder;
  const test::TempDir outside;
  // Locals are destroyed in reverse order, so this scope ends before the folder it points to does.
  test::ScopedWorkingDir in(folder.Path());
  // The blanks around the key are there to be trimmed: the message and the path expected below
  // contain a bare AB-1.
  test::ScopedEnv env("TASK_KEY", " AB-1 ");
  ASSERT_TRUE(os::WriteFile(path::Join(folder.Path(), "plan.md"), "# Plan\n"));
  ASSERT_TRUE(os::WriteFile(path::Join(folder.Path(), ".env.local"), "A=1\n"));
  ASSERT_TRUE(os::WriteFile(path::Join(folder.Path(), "id_ed25519.pub"), "ssh-ed25519 AAAA\n"));
  ASSERT_TRUE(os::WriteFile(path::Join(folder.Path(), ".envrc"), "use nix\n"));
  ASSERT_TRUE(os::WriteFile(path::Join(outside.Path(), "x.txt"), "x\n"));
  ASSERT_TRUE(os::Mkdir(path::Join(folder.Path(), "sub")));
  // 5 << 20 is 5242880 bytes. This file is one byte over and is refused; edge.bin below has
  // exactly the limit and is filed.
  ASSERT_TRUE(os::WriteFile(path::Join(folder.Path(), "big.bin"), std::string((5 << 20) + 1, 'b')));
  ASSERT_TRUE(os::WriteFile(path::Join(folder.Path(), "edge.bin"), std::string(5 << 20, 'e')));

  // Climbs out of the working folder and down into the second one, which relies on both having the
  // same parent. The file exists, so its location is what gets it refused.
  const std::string escape = "../" + path::Base(outside.Path()) + "/x.txt";
  test::ToolServer tools;
  tools.Worker.On("POST /internal/tasks/{key}/artifacts/save", 200, R"({"ok": true})");
  // Each row pairs a call with its exact refusal. The last one shows that a task_key argument
  // cannot choose another task: it may only repeat the key from the environment.
  const struct {
    json::Object Arguments;
    std::string Error;
  } refused[] = {
      {{{"path", escape}},
       escape + " is outside your working directory — only files you produced there can be filed"},
      {{{"path", ".env.local"}}, ".env.local looks like a credentials file and cannot be filed"},
      {{{"path", "id_ed25519.pub"}}, "id_ed25519.pub looks like a credentials file and cannot be filed"},
      {{{"path", "sub"}}, "sub is not a regular file"},
      {{{"path", "big.bin"}}, "big.bin is over 5 MB"},
      {{{"path", " "}}, "path is required"},
      {{{"path", "plan.md"}, {"task_key", "CD-2"}}, "task_key \"CD-2\" is not your task (AB-1)"},
  };
  for (const auto& c : refused) EXPECT_EQ(tools.Call("artifact_save", c.Arguments), test::ErrorOf(c.Error));
  EXPECT_EQ(tools.Worker.Count(), 0);

  // Wine has no symbolic links.
  if (!os::kWindows) {
    // The link's name lies inside the folder but its target does not, so a check on the name alone
    // would let it through.
    ASSERT_TRUE(os::Symlink(path::Join(outside.Path(), "x.txt"), path::Join(folder.Path(), "link.txt")));
    EXPECT_THAT(tools.Call("artifact_save", {{"path", "link.txt"}})["error"].String(),
                ::testing::HasSubstr("is outside your working directory"));
  }
  // Accepted although .env.local is not, so the credentials rule has to be narrower than "starts
  // with .env".
  EXPECT_EQ(tools.Call("artifact_save", {{"path", ".envrc"}}), json::Value(json::Object{{"ok", true}}));
  tools.Call("artifact_save", {{"path", "edge.bin"}});
  // An absolute path is fine when it lies inside the folder, and is sent relative to it. The
  // trailing blank in task_key is trimmed before the comparison with the run's own key.
  tools.Call("artifact_save",
             {{"path", path::Join(folder.Path(), "plan.md")}, {"task_key", "AB-1 "}, {"primary", true}});
  const auto sent = tools.Worker.Last();
  EXPECT_EQ(sent.Path, "/internal/tasks/AB-1/artifacts/save");
  // The file's bytes travel in the body as Base64; kind and title go out empty when not given.
  EXPECT_EQ(sent.JSON(), json::Value(json::Object{{"path", "plan.md"},
                                                  {"kind", ""},
                                                  {"title", ""},
                                                  {"primary", true},
                                                  {"content_base64", "IyBQbGFuCg=="}}));
  // One request each for .envrc, edge.bin and plan.md; the refused link added none.
  EXPECT_EQ(tools.Worker.Count(), 3);

  // The server was built while the key was set, so the refusal below shows that TASK_KEY is read
  // when the tool is called. An empty value counts as unset.
  test::ScopedEnv unset("TASK_KEY", "");
  EXPECT_EQ(tools.Call("artifact_save", {{"path", "plan.md"}}),
            test::ErrorOf("TASK_KEY is not set — this tool only works inside a task run"));
}

}  // namespace
}  // namespace qv::bridges::mcp
