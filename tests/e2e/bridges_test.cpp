#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sync.h"
#include "base/text.h"
#include "e2e/mcp_drive.h"
#include "os/fs.h"
#include "os/process.h"
#include "platform/httpapi/request.h"
#include "platform/httpx/client.h"
#include "platform/proc/proc.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/processes.h"
#include "support/programs.h"
#include "support/source_path.h"
#include "support/temp_dir.h"
#include "support/worker.h"

// quorvantelisk-mcp as agent programs and remote peers meet it: through the official MCP client.
namespace qv {
namespace {

using test::Eventually;
using ::testing::SizeIs;

// One valid call of every tool, in the order of the tool table.
json::Array EveryTool() {
  const std::vector<std::pair<std::string, json::Object>> calls = {
      {"wake_digest", {{"repo_id", 3}}},
      {"artifact_save", {{"path", "plan.md"}}},
      {"task_scope", {{"task_key", "AB-1"}}},
      {"memory_search", {{"query", "auth"}, {"repo_id", 3}}},
      {"repo_map", {{"repo_id", 3}}},
      {"code_search", {{"query", "auth"}, {"repo_id", 3}}},
      {"doc_search", {{"query", "auth"}, {"repo_id", 3}}},
      {"corpus_stats", {{"repo_id", 3}}},
      {"corpus_ingest", {{"repo_id", 3}}},
      {"memory_save", {{"content", "A fact"}, {"repo_id", 3}}},
      {"memory_feedback", {{"signal", "helpful"}, {"memory_id", 1}, {"repo_id", 3}}},
      {"task_options", {}},
      {"skill_list", {}},
      {"skill_read", {{"name", "lint"}}},
      {"skill_propose", {{"name", "lint"}, {"skill_md", "---\nname: lint\n---\n"}}},
      {"backlog_read", {{"path", "Platform"}}},
      {"corpus_search_all", {{"query", "auth"}}},
      {"session_search", {{"query", "auth"}}},
      {"vault_status", {}},
      {"setup_scan", {}},
      {"propose_action", {{"kind", "vault_keygen"}, {"summary", "Make a key"}}},
      {"task_create", {{"title", "Add export"}, {"repo_id", 3}}},
      {"task_run", {{"task_key", "AB-1"}}},
      {"task_list", {}},
      {"task_status", {{"task_key", "AB-1"}}},
      {"task_output", {{"task_key", "AB-1"}}},
      {"task_cancel", {{"task_key", "AB-1"}}},
      {"task_diff", {{"task_key", "AB-1"}}},
      {"log_tail", {{"source", "worker"}}},
      {"analytics_summary", {}},
      {"repo_list", {}},
      {"template_list", {}},
      {"workflow_template_list", {}},
      {"schedule_list", {}},
      {"mcp_server_list", {}},
      {"task_continue", {{"task_key", "AB-1"}, {"message", "Go on"}}},
      {"task_retry", {{"task_key", "AB-1"}}},
      {"idea_create", {{"title", "An idea"}}},
      {"template_create", {{"name", "fix"}}},
      {"workflow_template_create", {{"name", "w"}, {"steps", json::Array{json::Object{{"key", "a"}}}}}},
      {"workflow_start", {{"title", "t"}, {"template", "feature"}, {"repo_id", 3}}},
      {"mcp_server_add", {{"name", "docs"}, {"url", "http://127.0.0.1:1/mcp"}}},
  };
  json::Array out;
  for (const auto& [name, arguments] : calls)
    out.emplace_back(json::Object{{"name", name}, {"arguments", arguments}});
  return out;
}

using test::DriveMcp;
using test::Results;

std::vector<std::string> Names(const json::Value& seen) { return seen["tools"].Strings(); }

json::Object Environment(std::initializer_list<std::pair<std::string_view, std::string>> values,
                         const test::TempDir& home) {
  json::Object env{{"PATH", os::Getenv("PATH")}, {"HOME", home.Path()}};
  for (const auto& [key, value] : values) env.Set(key, value);
  return env;
}

// quorvantelisk-mcp over standard input and output, one raw line at a time, for what the official client
// never sends.
class McpLines {
 public:
  explicit McpLines(std::vector<std::string> env)
      : process_(os::Process::Start(
                     os::Command{.Argv = {test::ProgramPath("quorvantelisk-mcp")}, .Env = std::move(env)},
                     os::Pipes{.Stdin = true, .Stderr = os::Pipes::Errors::kDiscarded})
                     .value()) {}

  void Send(std::string_view line) { ASSERT_TRUE(process_->Write(std::string(line) + "\n")); }

  // The next line of output, read as JSON; null when the program ends first.
  json::Value Next() {
    for (;;) {
      if (const size_t feed = buffer_.find('\n'); feed != std::string::npos) {
        const std::string line = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        return json::Parse(line).value_or(json::Value(line));
      }
      const os::ProcessEvent event = process_->Next(60s);
      if (event.What == os::ProcessEvent::Kind::kStdout) buffer_ += event.Data;
      if (event.What == os::ProcessEvent::Kind::kFinished || event.What == os::ProcessEvent::Kind::kTimedOut)
        return {};
    }
  }

  // Closes the program's input and gives its exit code once it has ended, and what it wrote meanwhile.
  int Close(std::string* rest) {
    process_->CloseStdin();
    for (;;) {
      const os::ProcessEvent event = process_->Next(60s);
      if (event.What == os::ProcessEvent::Kind::kStdout) buffer_ += event.Data;
      if (event.What == os::ProcessEvent::Kind::kFinished) break;
      if (event.What == os::ProcessEvent::Kind::kTimedOut) {
        process_->Kill();
        break;
      }
    }
    *rest = buffer_;
    return process_->Reap();
  }

 private:
  std::unique_ptr<os::Process> process_;
  std::string buffer_;
};

std::string Initialize(std::string_view version) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"protocolVersion":"{}","capabilities":{{}},"clientInfo":{{"name":"t","version":"1"}}}}}})",
      version);
}

class McpBridgeUnixTest : public ::testing::Test {
 protected:
  McpBridgeUnixTest() {
    worker_.On("/", 200, R"({"ok": true})");
    web_.On("/", 200, R"({"ok": true})");
    web_.On("GET /api/kelm/a2a/introspect", 200,
            R"({"active": true, "peer_id": 5, "slug": "crm-bot", "name": "CRM", "allowed_repo_ids": [3]})");
    web_.On("POST /api/kelm/a2a", 200, R"({"jsonrpc": "2.0", "id": "mcp", "result": {"id": "AB-1"}})");
  }

  test::HttpFake worker_;
  test::HttpFake web_;
  test::TempDir home_;
  test::TempDir folder_;
};

TEST_F(McpBridgeUnixTest, TheOfficialClientListsAndCallsEveryToolOverStandardInputAndOutput) {
  const json::Value seen = DriveMcp({{"transport", "stdio"},
                                     {"command", test::ProgramPath("quorvantelisk-mcp")},
                                     {"cwd", folder_.Path()},
                                     {"env", Environment({{"QUORVANTELISK_WORKER_URL", worker_.URL()},
                                                          {"QUORVANTELISK_WEB_URL", web_.URL()},
                                                          {"QUORVANTELISK_TOKEN", "worker-token"},
                                                          {"TASK_KEY", "AB-1"}},
                                                         home_)},
                                     {"calls", EveryTool()}});
  EXPECT_THAT(Names(seen), SizeIs(42));
  EXPECT_EQ(seen["server"], json::Value(json::Object{{"name", "quorvantelisk"}, {"version", "2.0.0"}}));
  const auto results = Results(seen);
  ASSERT_THAT(results, SizeIs(42));
  // The file does not exist, and the tool says so in its result.
  EXPECT_THAT(results[1]["error"].String(), ::testing::StartsWith("cannot read plan.md"));
  EXPECT_EQ(results[41]["error"].String(),
            "mcp_server_add runs only from the Ask Agent panel, where the user approves it");
  EXPECT_EQ(results[24], json::Value(json::Object{{"ok", true}}));
  EXPECT_EQ(web_.Count("GET /api/kelm/a2a/introspect"), 0);
  for (const auto& request : worker_.Requests())
    EXPECT_EQ(request.Header("X-Internal-Token"), "worker-token");

  // A call that fails its schema is a protocol error, and reaches no route.
  const size_t before = worker_.Count();
  const json::Value refused = DriveMcp(
      {{"transport", "stdio"},
       {"command", test::ProgramPath("quorvantelisk-mcp")},
       {"env", Environment({{"QUORVANTELISK_WORKER_URL", worker_.URL()}}, home_)},
       {"calls",
        json::Array{json::Object{{"name", "memory_search"}, {"arguments", json::Object{{"query", 3}}}}}}});
  EXPECT_THAT(refused["calls"][0]["protocolError"].String(), ::testing::HasSubstr("-32602"));
  EXPECT_EQ(worker_.Count(), before);
}

TEST_F(McpBridgeUnixTest, RawLinesMeetTheLifeCycleAndTheNegotiatedRevision) {
  const std::vector<std::string> env = {"PATH=" + os::Getenv("PATH"), "HOME=" + home_.Path(),
                                        "QUORVANTELISK_WORKER_URL=" + worker_.URL(),
                                        "QUORVANTELISK_TOKEN=worker-token"};
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"task_status","arguments":{"task_key":"AB-1"}}})";
  McpLines lines(env);
  lines.Send(call);
  json::Value answer = lines.Next();
  EXPECT_EQ(answer["id"].Int(), 2);
  EXPECT_EQ(answer["error"]["code"].Int(), -32600) << json::Encode(answer);
  EXPECT_EQ(answer["error"]["message"].String(),
            "Invalid Request: the session is not initialized; send initialize first");
  // A method that the server has none of is not found, initialized or not.
  lines.Send(R"({"jsonrpc":"2.0","id":"r","method":"resources/list"})");
  answer = lines.Next();
  EXPECT_EQ(answer["id"].String(), "r");
  EXPECT_EQ(answer["error"]["code"].Int(), -32601) << json::Encode(answer);
  lines.Send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(lines.Next(),
            json::Value(json::Object{{"jsonrpc", "2.0"}, {"id", 3}, {"result", json::Object{}}}));
  for (const std::string_view params : {R"({"capabilities":{}})", R"({"protocolVersion":20250618})"}) {
    lines.Send(fmt::format(R"({{"jsonrpc":"2.0","id":4,"method":"initialize","params":{}}})", params));
    EXPECT_EQ(lines.Next()["error"]["code"].Int(), -32602) << params;
  }
  lines.Send(Initialize("2025-06-18"));
  EXPECT_EQ(lines.Next()["result"]["protocolVersion"].String(), "2025-06-18");
  EXPECT_EQ(worker_.Count(), 0u);

  // JSON that is no request is an Invalid Request; text that is no JSON a Parse error.
  for (const std::string_view invalid :
       {R"({"jsonrpc":"1.0","id":5,"method":"ping"})", R"({"jsonrpc":"2.0","id":5})",
        R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
        "[]"}) {
    lines.Send(invalid);
    EXPECT_EQ(lines.Next(), json::Value(json::Object{
                                {"jsonrpc", "2.0"},
                                {"id", nullptr},
                                {"error", json::Object{{"code", -32600}, {"message", "Invalid Request"}}}}))
        << invalid;
  }
  lines.Send("{");
  EXPECT_EQ(lines.Next()["error"]["code"].Int(), -32700);
  // An overlong answer of the client's own is no request, and gets no answer under its id.
  lines.Send(R"({"jsonrpc":"2.0","id":8,"result":")" + std::string(size_t{65} << 20, 'x') + R"("})");
  lines.Send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  EXPECT_EQ(lines.Next(),
            json::Value(json::Object{{"jsonrpc", "2.0"}, {"id", 9}, {"result", json::Object{}}}));
  lines.Send("[" + call + "]");
  EXPECT_EQ(lines.Next()["error"]["message"].String(),
            "Invalid Request: protocol revision 2025-06-18 has no batches; send one message at a time");
  std::string rest;
  EXPECT_EQ(lines.Close(&rest), 0);
  EXPECT_EQ(worker_.Count(), 0u);

  // An older revision gets one array for its batch.
  McpLines older(env);
  older.Send(Initialize("2025-03-26"));
  EXPECT_EQ(older.Next()["result"]["protocolVersion"].String(), "2025-03-26");
  older.Send(
      "[" + call +
      R"(,{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":6,"method":"ping"}])");
  const json::Value batch = older.Next();
  ASSERT_TRUE(batch.IsArray()) << json::Encode(batch);
  ASSERT_EQ(batch.Items().size(), 2u);
  EXPECT_EQ(json::Parse(batch[0]["result"]["content"][0]["text"].String()).value(),
            json::Value(json::Object{{"ok", true}}));
  EXPECT_EQ(batch[1]["id"].Int(), 6);
  // Of a batch, what is no request gets its own refusal, and the rest is served.
  older.Send(R"([{"jsonrpc":"2.0","id":7,"method":"ping"},5])");
  EXPECT_EQ(older.Next(),
            json::Value(json::Array{
                json::Object{{"jsonrpc", "2.0"},
                             {"id", nullptr},
                             {"error", json::Object{{"code", -32600}, {"message", "Invalid Request"}}}},
                json::Object{{"jsonrpc", "2.0"}, {"id", 7}, {"result", json::Object{}}}}));
  EXPECT_EQ(older.Close(&rest), 0);
}

TEST_F(McpBridgeUnixTest, ACancelledCallIsEndedUnansweredAndTheEndOfInputEndsWhatIsLeft) {
  // The worker holds a call about AB-1 until another call arrives, and then answers it.
  const std::string arrived = folder_.Path("arrived");
  auto other_call = std::make_shared<Event>();
  worker_.On("/", [arrived, other_call](const httpapi::Request& request) -> httpapi::Reply {
    if (request.Path.find("AB-1") == std::string::npos) {
      other_call->Set();
      return httpapi::WriteBytes(200, "application/json", R"({"ok": true})");
    }
    TRY(os::WriteFile(arrived, ""));
    TRY(other_call->Wait(request.Ctx));
    return httpapi::WriteBytes(200, "application/json", R"({"late": true})");
  });
  const json::Object env = Environment(
      {{"QUORVANTELISK_WORKER_URL", worker_.URL()}, {"QUORVANTELISK_TOKEN", "worker-token"}}, home_);
  const json::Value seen =
      DriveMcp({{"transport", "stdio"},
                {"command", test::ProgramPath("quorvantelisk-mcp")},
                {"cwd", folder_.Path()},
                {"env", env},
                {"calls", json::Array{json::Object{{"name", "task_status"},
                                                   {"arguments", json::Object{{"task_key", "AB-1"}}},
                                                   {"abortWhenExists", arrived}},
                                      json::Object{{"name", "task_options"}}}}});
  ASSERT_THAT(seen["calls"].Items(), SizeIs(2));
  EXPECT_THAT(seen["calls"][0]["protocolError"].String(), ::testing::HasSubstr("AbortError"))
      << json::Encode(seen);
  EXPECT_FALSE(seen["calls"][1]["isError"].Bool());
  // An answer to the cancelled call would have reached the client as one to no request of its own.
  EXPECT_EQ(seen["errors"], json::Value(json::Array{})) << json::Encode(seen);

  // Closing the input cancels the call in flight, which is left unanswered, and the program ends on its own
  // with success.
  ASSERT_TRUE(os::Remove(arrived));
  worker_.On("/", [arrived](const httpapi::Request& request) -> httpapi::Reply {
    TRY(os::WriteFile(arrived, ""));
    return test::Hang(request);
  });
  std::vector<std::string> raw_env;
  for (const auto& [key, value] : json::Value(env).Members()) raw_env.push_back(key + "=" + value.String());
  McpLines lines(raw_env);
  lines.Send(Initialize("2025-06-18"));
  ASSERT_TRUE(lines.Next()["result"].IsObject());
  lines.Send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"task_status","arguments":{"task_key":"AB-1"}}})");
  ASSERT_TRUE(Eventually([&] { return os::Exists(arrived); }));
  std::string rest;
  EXPECT_EQ(lines.Close(&rest), 0);
  EXPECT_EQ(rest, "");
}

TEST_F(McpBridgeUnixTest, WithoutATokenARefusedToolSaysWhatToSetAndAnOverlongQueryItsLimit) {
  worker_.On("/", 401, "unauthorized\n");
  const json::Value seen = DriveMcp(
      {{"transport", "stdio"},
       {"command", test::ProgramPath("quorvantelisk-mcp")},
       {"cwd", folder_.Path()},
       {"env", Environment({{"QUORVANTELISK_WORKER_URL", worker_.URL()}}, home_)},
       {"calls",
        json::Array{json::Object{{"name", "task_diff"}, {"arguments", json::Object{{"task_key", "AB-1"}}}},
                    json::Object{{"name", "repo_list"}},
                    json::Object{{"name", "memory_search"},
                                 {"arguments", json::Object{{"query", std::string(size_t{8} << 20, 'a')},
                                                            {"repo_id", 3}}}}}}});
  const auto results = Results(seen);
  ASSERT_THAT(results, SizeIs(3));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i]["error"].String(),
              "worker error 401: unauthorized — this tool needs the worker's token: set QUORVANTELISK_TOKEN, "
              "or QUORVANTELISK_ENV_FILE to the worker's .env");
  }
  EXPECT_THAT(
      results[2]["error"].String(),
      ::testing::MatchesRegex("worker request failed: the query is too long for a URL \\([0-9]+ bytes, "
                              "at most 8000000\\)"));
}

// `vault secure` moves the token into the secrets store and empties its line in .env. The bridge that reads
// that .env asks the store through the admin program beside it, and reaches the stand-in at its WEB_PORT. A
// line that no store fills leaves the tools refused, with advice that does not name the same file again.
TEST_F(McpBridgeUnixTest, AfterVaultSecureTheTokenComesFromTheStoreAndTheStandInFromTheEnvFilesPort) {
  const test::TempDir state;
  const std::string env_file =
      state.Write(".env", fmt::format("INTERNAL_API_TOKEN=moved-token\nWEB_PORT={}\n", web_.Port()), 0600);
  const proc::Env admin_env{{"PATH", os::Getenv("PATH")}, {"HOME", home_.Path()}};
  const proc::Output secured = test::Must(
      proc::Run(Context::Background(), {test::ProgramPath("quorvantelisk-admin"), "vault", "secure"},
                {.WorkDir = state.Path(), .Env = admin_env}));
  ASSERT_EQ(secured.ExitCode, 0) << secured.Stderr;
  ASSERT_THAT(state.Read(".env"), ::testing::HasSubstr("INTERNAL_API_TOKEN=\n"));

  const json::Array calls{
      json::Object{{"name", "repo_list"}},
      json::Object{{"name", "idea_create"}, {"arguments", json::Object{{"title", "An idea"}}}}};
  json::Value seen = DriveMcp({{"transport", "stdio"},
                               {"command", test::ProgramPath("quorvantelisk-mcp")},
                               {"cwd", folder_.Path()},
                               {"env", Environment({{"QUORVANTELISK_WORKER_URL", worker_.URL()},
                                                    {"QUORVANTELISK_ENV_FILE", env_file}},
                                                   home_)},
                               {"calls", calls}});
  for (const json::Value& result : Results(seen)) EXPECT_FALSE(result.Has("error")) << json::Encode(result);
  EXPECT_EQ(worker_.Last("GET /internal/repos").Header("X-Internal-Token"), "moved-token");
  EXPECT_EQ(web_.Last("POST /api/ideas").Header("X-Internal-Token"), "moved-token");

  const test::TempDir unsecured;
  const test::TempDir other_home;
  const std::string empty = unsecured.Write(".env", "INTERNAL_API_TOKEN=\n", 0600);
  test::HttpFake refusing;
  refusing.On("/", 401, "unauthorized\n");
  seen = DriveMcp(
      {{"transport", "stdio"},
       {"command", test::ProgramPath("quorvantelisk-mcp")},
       {"cwd", folder_.Path()},
       {"env", Environment({{"QUORVANTELISK_WORKER_URL", refusing.URL()}, {"QUORVANTELISK_ENV_FILE", empty}},
                           other_home)},
       {"calls", json::Array{json::Object{{"name", "repo_list"}}}}});
  const auto results = Results(seen);
  ASSERT_THAT(results, SizeIs(1));
  EXPECT_EQ(
      results[0]["error"].String(),
      fmt::format("worker error 401: unauthorized — this tool needs the worker's token, which neither {} "
                  "nor the secrets store of its folder (`quorvantelisk-admin vault get "
                  "global/INTERNAL_API_TOKEN --reveal`) gives: set QUORVANTELISK_TOKEN, or "
                  "QUORVANTELISK_ENV_FILE to the .env of the worker at {}",
                  empty, refusing.URL()));
}

TEST_F(McpBridgeUnixTest, RemotePeersAreCheckedOnceEveryThirtySecondsAndActUnderTheirOwnToken) {
  const int port = test::FreePort();
  test::Daemon server(os::Command{
      .Argv = {test::ProgramPath("quorvantelisk-mcp")},
      .Env = std::vector<std::string>{
          "PATH=" + os::Getenv("PATH"), "HOME=" + home_.Path(), "QUORVANTELISK_MCP_TRANSPORT=http",
          "QUORVANTELISK_MCP_HOST=127.0.0.1", fmt::format("QUORVANTELISK_MCP_PORT={}", port),
          "QUORVANTELISK_WORKER_URL=" + worker_.URL(), "QUORVANTELISK_WEB_URL=" + web_.URL(),
          "QUORVANTELISK_TOKEN=worker-token"}});
  ASSERT_TRUE(Eventually([&] {
    return server.Output().find(fmt::format("Quorvantelisk MCP serving Streamable HTTP on 127.0.0.1:{}",
                                            port)) != std::string::npos;
  })) << server.Output();
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);

  const json::Value seen =
      DriveMcp({{"transport", "http"}, {"url", url}, {"token", "peer-secret"}, {"calls", EveryTool()}});
  EXPECT_THAT(Names(seen), SizeIs(42));
  const auto results = Results(seen);
  ASSERT_THAT(results, SizeIs(42));
  EXPECT_EQ(results[12]["error"].String(), "skill_list is not available to remote peers");
  EXPECT_EQ(results[22]["error"].String(),
            "task_run is not available to remote peers — use task_create to submit new work");
  EXPECT_EQ(results[0], json::Value(json::Object{{"ok", true}}));
  EXPECT_EQ(results[16], json::Value(json::Object{{"ok", true}}));
  EXPECT_EQ(worker_.Last("GET /internal/corpus/search").Query("repo_ids"), "3");
  EXPECT_EQ(results[24], json::Value(json::Object{{"id", "AB-1"}}));
  EXPECT_EQ(results[30]["error"].String(), "repo_list is not available to remote peers");

  EXPECT_EQ(web_.Count("GET /api/kelm/a2a/introspect"), 1);
  const auto gateway = web_.Requests("POST /api/kelm/a2a");
  EXPECT_THAT(gateway, SizeIs(5));
  for (const auto& request : gateway) EXPECT_EQ(request.Header("Authorization"), "Bearer peer-secret");
  for (const auto& request : worker_.Requests()) {
    EXPECT_EQ(request.Header("X-Internal-Token"), "worker-token");
    EXPECT_EQ(request.Body.find("peer-secret"), std::string::npos);
  }

  web_.On("GET /api/kelm/a2a/introspect", 200, R"({"active": false})");
  const auto refused = httpx::Client(10s).Do(
      Context::Background(), httpx::Post(url, "application/json", "{}", {{"Authorization", "Bearer other"}}));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->Status, 401);
  EXPECT_EQ(refused->Body, "invalid token\n");
  EXPECT_EQ(refused->Headers.Get("WWW-Authenticate"), R"(Bearer error="invalid_token")");
  EXPECT_EQ(web_.Count("GET /api/kelm/a2a/introspect"), 2);
}

TEST_F(McpBridgeUnixTest, KilledUnderItsClientMidCallItLeavesNothingRunningAndTheNextStartWorks) {
  // Every call of the worker hangs, and says that it has arrived.
  const std::string arrived = folder_.Path("arrived");
  worker_.On("/", [arrived](const httpapi::Request& request) -> httpapi::Reply {
    TRY(os::WriteFile(arrived, ""));
    return test::Hang(request);
  });
  const json::Object env = Environment({{"QUORVANTELISK_WORKER_URL", worker_.URL()},
                                        {"QUORVANTELISK_WEB_URL", web_.URL()},
                                        {"QUORVANTELISK_TOKEN", "worker-token"}},
                                       home_);
  const json::Object scenario{
      {"transport", "stdio"},
      {"command", test::ProgramPath("quorvantelisk-mcp")},
      {"cwd", folder_.Path()},
      {"env", env},
      {"killWhenExists", arrived},
      {"calls", json::Array{json::Object{{"name", "task_status"},
                                         {"arguments", json::Object{{"task_key", "AB-1"}}}}}}};
  const CancelScope limit = Context::Background().WithTimeout(60s);
  const auto output = proc::Run(limit, {"node", test::SourcePath("tests/peers/mcp_client.mjs")},
                                {.Stdin = json::Encode(scenario)});
  ASSERT_TRUE(output) << output.error();
  const json::Value seen = json::Parse(output->Stdout).value_or(json::Value());
  ASSERT_TRUE(seen["killed"].IsNumber()) << output->Stdout << output->Stderr;
  EXPECT_FALSE(seen["calls"][0]["protocolError"].String().empty()) << output->Stdout;
  EXPECT_FALSE(os::ProcessAlive(seen["killed"].Int()));
  EXPECT_TRUE(Eventually([&] { return test::ProcessesWith("HOME=" + home_.Path()).empty(); }));

  worker_.On("/", 200, R"({"ok": true})");
  const json::Value again =
      DriveMcp({{"transport", "stdio"},
                {"command", test::ProgramPath("quorvantelisk-mcp")},
                {"cwd", folder_.Path()},
                {"env", env},
                {"calls", json::Array{json::Object{{"name", "task_status"},
                                                   {"arguments", json::Object{{"task_key", "AB-1"}}}}}}});
  EXPECT_THAT(Names(again), SizeIs(42));
  EXPECT_EQ(Results(again), std::vector<json::Value>{json::Value(json::Object{{"ok", true}})});
}

TEST(McpOnTheWorkerUnixTest, AnAgentInALocalFolderFilesATaskThatTheDashboardQueuesAndRunsItAgain) {
  test::Worker worker({.WithWeb = true});
  worker.Agent().Always(test::Script().Write("hello.txt", "hi\n").ClaudeSucceeds());
  const test::GitRepo repo = test::GitRepo::Create();
  const int64_t repo_id = worker.AddRepo(repo);
  const test::TempDir home;
  const json::Object env = Environment({{"QUORVANTELISK_WORKER_URL", worker.Api().URL()},
                                        {"QUORVANTELISK_WEB_URL", worker.Web().URL()},
                                        {"QUORVANTELISK_TOKEN", std::string(test::Worker::kToken)},
                                        {"QUORVANTELISK_AGENT", "claude"}},
                                       home);
  const auto session = [&](json::Array calls) {
    return Results(DriveMcp({{"transport", "stdio"},
                             {"command", test::ProgramPath("quorvantelisk-mcp")},
                             {"cwd", repo.Path()},
                             {"env", env},
                             {"calls", std::move(calls)}}));
  };

  const auto created = session(json::Array{
      json::Object{{"name", "task_create"},
                   {"arguments", json::Object{{"title", "Say hello"}, {"git_flow", "untracked"}}}},
      json::Object{{"name", "corpus_stats"}},
      json::Object{{"name", "task_status"}, {"arguments", json::Object{{"task_key", "NO-SUCH-1"}}}},
      json::Object{
          {"name", "task_create"},
          {"arguments", json::Object{{"title", "Too long"}, {"description", std::string(9 << 20, 'x')}}}}});
  ASSERT_THAT(created, SizeIs(4));
  ASSERT_TRUE(created[0]["enqueued"].Bool()) << json::Encode(created[0]);
  const test::FiledTask task{.ID = created[0]["task_id"].Int(), .Key = created[0]["task_key"].String()};
  EXPECT_EQ(created[0]["status"].String(), "pending");
  EXPECT_EQ(worker.DB().Get<std::string>(
                "SELECT concat_ws(' ', repo_id, created_by) FROM tasks WHERE id = $1", task.ID),
            fmt::format("{} mcp:claude", repo_id));
  EXPECT_EQ(created[1]["repo_id"].Int(), repo_id) << json::Encode(created[1]);
  EXPECT_EQ(created[2]["error"].String(), "worker error 404: task not found: NO-SUCH-1");
  EXPECT_EQ(created[3]["error"].String(),
            "worker error 413: request body too large: a body may hold at most 8 MiB");
  worker.AwaitStatus(task, "test");

  const auto again = session(
      json::Array{json::Object{{"name", "task_run"}, {"arguments", json::Object{{"task_key", task.Key}}}}});
  ASSERT_THAT(again, SizeIs(1));
  EXPECT_EQ(again[0], json::Value(json::Object{
                          {"ok", true}, {"task_id", task.ID}, {"task_key", task.Key}, {"enqueued", true}}));
  ASSERT_TRUE(Eventually([&] {
    return worker.DB().Get<int64_t>(
               "SELECT count(*) FROM task_runs WHERE task_id = $1 AND status = 'success'", task.ID) >= 2;
  })) << worker.Log();
  worker.AwaitStatus(task, "test");
}

// The dashboard's message-and-continue: the instruction reaches the stopped task, which runs again in its
// earlier session with the instruction in its prompt.
TEST(McpOnTheWorkerUnixTest, TaskContinueRunsAStoppedTaskAgainWithTheInstruction) {
  test::Worker worker({.WithWeb = true});
  worker.Agent().Always(test::Script().Write("hello.txt", "hi\n").ClaudeSucceeds());
  const test::GitRepo repo = test::GitRepo::Create();
  const test::FiledTask task =
      worker.Submit({{"repo_id", worker.AddRepo(repo)}, {"title", "Say hello"}, {"git_flow", "untracked"}});
  worker.AwaitStatus(task, "test");

  const test::TempDir home;
  constexpr std::string_view kInstruction = "Say goodbye as well";
  const json::Object continued = {{"task_key", task.Key}, {"message", kInstruction}};
  const auto answers = Results(
      DriveMcp({{"transport", "stdio"},
                {"command", test::ProgramPath("quorvantelisk-mcp")},
                {"cwd", repo.Path()},
                {"env", Environment({{"QUORVANTELISK_WORKER_URL", worker.Api().URL()},
                                     {"QUORVANTELISK_WEB_URL", worker.Web().URL()},
                                     {"QUORVANTELISK_TOKEN", std::string(test::Worker::kToken)}},
                                    home)},
                {"calls", json::Array{json::Object{{"name", "task_continue"}, {"arguments", continued}}}}}));
  ASSERT_THAT(answers, SizeIs(1));
  EXPECT_EQ(answers[0], json::Value(json::Object{{"ok", true}, {"task_key", task.Key}, {"triggered", true}}));

  ASSERT_TRUE(Eventually([&] {
    return worker.DB().Get<int64_t>(
               "SELECT count(*) FROM task_runs WHERE task_id = $1 AND status = 'success'", task.ID) == 2;
  })) << worker.Log();
  worker.AwaitStatus(task, "test");
  const std::vector<test::AgentCall> resumed = worker.Agent().Calls({.Contains = std::string(kInstruction)});
  ASSERT_THAT(resumed, SizeIs(1));
  EXPECT_TRUE(resumed[0].HasArg("--resume"));
}

// The tools that the README says are refused without a token: the names in backquotes of its sentence.
std::set<std::string> NamedAsNeedingTheToken() {
  // As one line, since the text wraps where it will.
  std::string readme = os::ReadFile(test::SourcePath("README.md")).value();
  std::ranges::replace(readme, '\n', ' ');
  constexpr std::string_view kLead = "Without a token, the tools whose routes take the token are refused:";
  const size_t begin = readme.find(kLead);
  if (begin == std::string::npos) return {};
  const std::string sentence = readme.substr(begin, readme.find('.', begin) - begin);
  std::set<std::string> names;
  for (size_t at = sentence.find('`'); at != std::string::npos; at = sentence.find('`', at)) {
    const size_t end = sentence.find('`', at + 1);
    names.insert(sentence.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return names;
}

TEST(McpOnTheWorkerUnixTest, WithoutATokenTheToolsThatTheReadmeNamesAndNoOthersAreRefused) {
  test::Worker worker({.WithWeb = true});
  const test::GitRepo repo = test::GitRepo::Create();
  const int64_t repo_id = worker.AddRepo(repo);
  const test::FiledTask task = worker.FileTask({{"repo_id", repo_id}, {"title", "Say hello"}});
  json::Array calls = EveryTool();
  for (json::Value& call : calls) {
    json::Object& arguments = call.MutableObject().Mutable("arguments").MutableObject();
    if (arguments.Has("task_key")) arguments.Set("task_key", task.Key);
    if (arguments.Has("repo_id")) arguments.Set("repo_id", repo_id);
  }
  const test::TempDir home;
  const json::Value seen = DriveMcp({{"transport", "stdio"},
                                     {"command", test::ProgramPath("quorvantelisk-mcp")},
                                     {"cwd", repo.Path()},
                                     {"env", Environment({{"QUORVANTELISK_WORKER_URL", worker.Api().URL()},
                                                          {"QUORVANTELISK_WEB_URL", worker.Web().URL()}},
                                                         home)},
                                     {"calls", std::move(calls)}});
  std::set<std::string> refused;
  const std::vector<json::Value> results = Results(seen);
  ASSERT_THAT(results, SizeIs(42));
  for (size_t i = 0; i < results.size(); ++i) {
    const std::string& error = results[i]["error"].String();
    if (!error.starts_with("worker error 401: ")) continue;
    refused.insert(seen["calls"][i]["name"].String());
    EXPECT_THAT(error, ::testing::HasSubstr("this tool needs the worker's token: set QUORVANTELISK_TOKEN"));
  }
  EXPECT_THAT(refused, SizeIs(::testing::Gt(5u)));
  EXPECT_EQ(NamedAsNeedingTheToken(), refused);
}

}  // namespace
}  // namespace qv
