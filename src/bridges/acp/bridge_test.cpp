#include "bridges/acp/bridge.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "base/text.h"
#include "bridges/acp/connection.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/proc/proc.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/http_fake.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace qv::bridges::acp {
namespace {

Bridge Unconfigured() {
  return Bridge("1.2.3", "", [](std::string_view) { return std::string(); }, logging::Logger());
}

// A bridge whose environment names `gateway` and a token.
Bridge ConnectedTo(const test::HttpFake& gateway) {
  const std::map<std::string, std::string, std::less<>> env{{"QUORVANTELISK_ACP_URL", gateway.URL()},
                                                            {"QUORVANTELISK_ACP_TOKEN", "acp-token"}};
  return Bridge(
      "1.2.3", "",
      [env](std::string_view name) {
        const auto found = env.find(name);
        return found == env.end() ? std::string() : found->second;
      },
      logging::Logger());
}

TEST(AcpBridgeTest, OffersTheTerminalSetupOnlyToAnEditorThatCanRunIt) {
  Bridge bridge = Unconfigured();
  const Context ctx = Context::Background();
  const auto plain = bridge.Handle(ctx, "initialize", json::Object{{"protocolVersion", 1}}).value();
  EXPECT_EQ(plain["protocolVersion"].Int(), 1);
  EXPECT_EQ(plain["agentInfo"]["version"].String(), "1.2.3");
  EXPECT_FALSE(plain["authMethods"][0].Has("type"));
  const auto terminal =
      bridge
          .Handle(
              ctx, "initialize",
              json::Object{{"clientCapabilities", json::Object{{"auth", json::Object{{"terminal", true}}}}}})
          .value();
  EXPECT_EQ(terminal["authMethods"][0]["type"].String(), "terminal");
  EXPECT_EQ(terminal["authMethods"][0]["args"], json::Value(json::Array{"--setup"}));
}

TEST(AcpBridgeTest, RefusalsCarryTheirCodesAndData) {
  Bridge bridge = Unconfigured();
  const Context ctx = Context::Background();
  const auto refusal = [&](std::string_view method, const json::Value& params) {
    const auto answer = bridge.Handle(ctx, method, params);
    EXPECT_FALSE(answer) << method;
    return answer ? RequestError{} : *answer.error().As<RequestError>();
  };
  const test::TempDir folder;
  EXPECT_EQ(refusal("session/new", json::Object{{"cwd", folder.Path()}}).Code, kAuthRequired);
  EXPECT_EQ(refusal("authenticate", json::Object{}).Message, kSetupMessage);
  const RequestError unknown = refusal("session/prompt", json::Object{{"sessionId", "acp-0"}});
  EXPECT_EQ(unknown.Code, -32602);
  EXPECT_EQ(unknown.Data, json::Value(json::Object{{"error", "unknown session"}}));
  const RequestError mode = refusal("session/set_mode", json::Object{});
  EXPECT_EQ(mode.Code, -32601);
  EXPECT_EQ(mode.Data, json::Value(json::Object{{"method", "session/set_mode"}}));
}

TEST(AcpBridgeTest, ASessionFolderMustBeAnAbsoluteFolderThatIsNotTheRoot) {
  Bridge bridge = Unconfigured();
  const test::TempDir folder;
  ASSERT_TRUE(os::WriteFile(folder.Path("file"), ""));
  const std::string root = os::kWindows ? "C:\\" : "/";
  const struct {
    std::string Cwd;
    std::string Error;
  } cases[] = {
      {"", "no session folder was given (cwd)"},
      {".", R"(the session folder "." is not an absolute path)"},
      {folder.Path("gone"), "the session folder " + Quoted(folder.Path("gone")) + " does not exist"},
      {folder.Path("file"), "the session folder " + Quoted(folder.Path("file")) + " is not a folder"},
      {root, "the session folder " + Quoted(root) + " is the root of the file system, not a project"},
  };
  for (const auto& [cwd, error] : cases) {
    const auto answer = bridge.Handle(Context::Background(), "session/new", json::Object{{"cwd", cwd}});
    ASSERT_FALSE(answer) << cwd;
    const RequestError* refusal = answer.error().As<RequestError>();
    ASSERT_NE(refusal, nullptr) << cwd;
    EXPECT_EQ(refusal->Code, -32602);
    EXPECT_EQ(refusal->Data, json::Value(json::Object{{"error", error}})) << cwd;
  }
}

// The editor's stop can be read and handled while the prompt that it stops, read before it, has not yet begun
// its turn on a thread of its own: that turn ends at once and makes no task. A prompt read after the stop
// runs.
TEST(AcpBridgeTest, AStopReadAfterAPromptWhoseTurnHasNotBegunCancelsThatTurn) {
  const test::HttpFake gateway;
  Bridge bridge = ConnectedTo(gateway);
  const Context ctx = Context::Background();
  const test::TempDir folder;
  const std::string session =
      bridge.Handle(ctx, "session/new", json::Object{{"cwd", folder.Path()}}).value()["sessionId"].String();
  const auto prompt = [&](uint64_t arrival) {
    const json::Object params{{"sessionId", session},
                              {"prompt", json::Array{json::Object{{"type", "text"}, {"text", "Fix it"}}}}};
    return bridge.Handle(ctx, "session/prompt", params, arrival).value()["stopReason"].String();
  };

  EXPECT_FALSE(bridge.Notify(ctx, "session/cancel", json::Object{{"sessionId", session}}, 3));
  EXPECT_EQ(prompt(2), "cancelled");
  EXPECT_EQ(gateway.Count(), 0u);
  EXPECT_EQ(prompt(4), "end_turn") << "the gateway refuses it";
  EXPECT_EQ(gateway.Count(), 1u);
}

std::vector<std::string> Methods(const test::HttpFake& gateway) {
  std::vector<std::string> methods;
  for (const auto& request : gateway.Requests()) methods.push_back(request.JSON()["method"].String());
  return methods;
}

// The editor's stop comes before the instance has named the task that the prompt starts, and the instance
// takes its time, here far beyond any limit: the turn answers "cancelled" at once, and the task is cancelled
// there as soon as it is named, however late.
TEST(AcpBridgeTest, AStopBeforeTheTaskIsNamedAnswersAtOnceAndCancelsTheTaskWheneverItIsNamed) {
  std::mutex mutex;
  std::condition_variable named;
  bool name_it = false;
  test::HttpFake gateway;
  gateway.On("POST /api/kelm/a2a", [&](const httpapi::Request& request) -> httpapi::Reply {
    const json::Value call = json::Parse(httpapi::ReadBody(request).value_or("{}")).value_or(json::Value());
    if (call["method"].String() != "message/stream")
      return test::Answer(200, R"({"jsonrpc":"2.0","id":"1","result":{}})");
    std::unique_lock lock(mutex);
    named.wait(lock, [&] { return name_it; });
    const json::Value task =
        json::Object{{"kind", "task"}, {"id", "t1"}, {"status", json::Object{{"state", "submitted"}}}};
    return test::InPieces(
        {"data: " + json::Encode(json::Object{{"jsonrpc", "2.0"}, {"id", "1"}, {"result", task}}) + "\n\n"},
        test::Then::kHang);
  });
  const auto release = [&] {
    {
      const std::lock_guard lock(mutex);
      name_it = true;
    }
    named.notify_all();
  };
  const ScopeExit released(release);
  test::FakeClock clock;
  const Context ctx = Context::Background(clock);
  const test::TempDir folder;
  {
    Bridge bridge = ConnectedTo(gateway);
    const std::string session =
        bridge.Handle(ctx, "session/new", json::Object{{"cwd", folder.Path()}}).value()["sessionId"].String();
    const json::Object prompt{{"sessionId", session},
                              {"prompt", json::Array{json::Object{{"type", "text"}, {"text", "Fix it"}}}}};
    auto answered = std::async(std::launch::async, [&] {
      return bridge.Handle(ctx, "session/prompt", prompt, 1).value()["stopReason"].String();
    });
    ASSERT_TRUE(test::Eventually([&] { return gateway.Count() == 1; }));
    if (auto rest = bridge.Notify(ctx, "session/cancel", json::Object{{"sessionId", session}}, 2)) rest();
    const bool at_once = answered.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(at_once) << "the answer waits for the task's name";
    clock.Advance(1h);
    release();
    EXPECT_EQ(answered.get(), "cancelled");
    EXPECT_TRUE(test::Eventually([&] { return gateway.Count() == 2; }, 10s));
  }
  ASSERT_EQ(Methods(gateway), (std::vector<std::string>{"message/stream", "tasks/cancel"}));
  EXPECT_EQ(gateway.Last().JSON()["params"]["id"].String(), "t1");
}

// Two prompts of one session at once, each starting a task that the instance has not yet named: the editor's
// stop is the later one's, whose task is cancelled once it is named, and the earlier one's task runs on.
TEST(AcpBridgeTest, AStopBeforeTheNameCancelsOnlyTheTaskOfThePromptThatItStops) {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string> named;
  test::HttpFake gateway;
  gateway.On("POST /api/kelm/a2a", [&](const httpapi::Request& request) -> httpapi::Reply {
    const json::Value call = json::Parse(httpapi::ReadBody(request).value_or("{}")).value_or(json::Value());
    if (call["method"].String() != "message/stream")
      return test::Answer(200, R"({"jsonrpc":"2.0","id":"1","result":{}})");
    const std::string words = call["params"]["message"]["parts"][0]["text"].String();
    {
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return named.contains(words); });
    }
    const auto frame = [](const json::Value& event) {
      return "data: " + json::Encode(json::Object{{"jsonrpc", "2.0"}, {"id", "1"}, {"result", event}}) +
             "\n\n";
    };
    const json::Value task = json::Object{
        {"kind", "task"}, {"id", "t-" + words}, {"status", json::Object{{"state", "submitted"}}}};
    const json::Value done = json::Object{
        {"kind", "status-update"}, {"status", json::Object{{"state", "completed"}}}, {"final", true}};
    return test::InPieces({frame(task), frame(done)});
  });
  const auto name = [&](const std::string& words) {
    {
      const std::lock_guard lock(mutex);
      named.insert(words);
    }
    released.notify_all();
  };
  const ScopeExit release_all([&] {
    name("first");
    name("second");
  });
  const Context ctx = Context::Background();
  const test::TempDir folder;
  {
    Bridge bridge = ConnectedTo(gateway);
    const std::string session =
        bridge.Handle(ctx, "session/new", json::Object{{"cwd", folder.Path()}}).value()["sessionId"].String();
    const auto prompt = [&](std::string_view words, uint64_t arrival) {
      return std::async(std::launch::async, [&bridge, &ctx, session, words = std::string(words), arrival] {
        const json::Object params{{"sessionId", session},
                                  {"prompt", json::Array{json::Object{{"type", "text"}, {"text", words}}}}};
        return bridge.Handle(ctx, "session/prompt", params, arrival).value()["stopReason"].String();
      });
    };
    auto first = prompt("first", 1);
    ASSERT_TRUE(test::Eventually([&] { return gateway.Count() == 1; }));
    auto second = prompt("second", 2);
    ASSERT_TRUE(test::Eventually([&] { return gateway.Count() == 2; }));
    if (auto rest = bridge.Notify(ctx, "session/cancel", json::Object{{"sessionId", session}}, 3)) rest();
    EXPECT_EQ(second.get(), "cancelled");
    name("first");
    EXPECT_EQ(first.get(), "end_turn");
    name("second");
    EXPECT_TRUE(test::Eventually([&] { return gateway.Count() >= 3; }, 10s));
  }
  std::vector<std::string> cancelled;
  for (const auto& request : gateway.Requests()) {
    if (request.JSON()["method"].String() == "tasks/cancel")
      cancelled.push_back(request.JSON()["params"]["id"].String());
  }
  EXPECT_EQ(cancelled, std::vector<std::string>{"t-second"});
}

TEST(AcpBridgeTest, ThePromptAsText) {
  const std::string top = os::kWindows ? "C:\\work\\app" : "/work/app";
  const std::string inside =
      os::kWindows ? "file:///C:/work/app/src/main.cpp" : "file:///work/app/src/main.cpp";
  const json::Value blocks = json::Array{
      json::Object{{"type", "text"}, {"text", "  "}},
      json::Object{{"type", "text"}, {"text", "Fix it"}},
      json::Object{{"type", "resource_link"}, {"uri", inside}},
      json::Object{{"type", "resource_link"}, {"uri", "file:///elsewhere/x.txt"}},
      json::Object{{"type", "resource_link"}, {"uri", "https://example.test/doc"}},
      json::Object{{"type", "image"}, {"data", "AAAA"}},
  };
  EXPECT_EQ(PromptText(blocks, top),
            "Fix it\n\nReferenced file: src/main.cpp\n\nReferenced file: file:///elsewhere/x.txt\n\n"
            "Referenced file: https://example.test/doc");
  EXPECT_EQ(RelativeURI(inside, ""), inside);
  EXPECT_EQ(StripUserinfo("https://me:tok@git.example/a.git"), "https://git.example/a.git");
  EXPECT_EQ(StripUserinfo("git@git.example:a.git"), "git@git.example:a.git");
  EXPECT_EQ(PartsText(json::Array{json::Object{{"kind", "text"}, {"text", "a"}},
                                  json::Object{{"kind", "file"}, {"text", "b"}},
                                  json::Object{{"kind", "text"}, {"text", " "}}}),
            "a");
}

}  // namespace
}  // namespace qv::bridges::acp

namespace qv::bridges::acp {
namespace {

// The built program, as an editor starts it: the protocol on standard output, nothing else there.
TEST(AcpProgramTest, AnswersTheHandshakeAndItsVersion) {
  const test::TempDir home;
  const proc::Env env{{"PATH", os::Getenv("PATH")},
                      {"HOME", home.Path()},
                      {"XDG_CONFIG_HOME", home.Path()},
                      {"APPDATA", home.Path()}};
  const std::string program = test::ProgramPath("quorvantelisk-acp");
  const auto run =
      proc::Run(
          Context::Background(), {program},
          {.Env = env,
           .Stdin =
               std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})"
                           "\n") +
               fmt::format(
                   R"({{"jsonrpc":"2.0","id":2,"method":"session/new","params":{{"cwd":{},"mcpServers":[]}}}})"
                   "\n",
                   json::Encode(home.Path()))})
          .value();
  EXPECT_EQ(run.ExitCode, 0);
  ASSERT_EQ(Lines(run.Stdout).size(), 2u) << run.Stdout;
  std::map<int64_t, json::Value> answers = test::AnswersByID(run.Stdout);
  EXPECT_EQ(answers[1]["result"]["agentInfo"]["name"].String(), "quorvantelisk");
  EXPECT_EQ(answers[2]["error"]["code"].Int(), kAuthRequired);

  // What cannot be read is still answered, with the request's id where its start holds one.
  std::string input = R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"prompt":")";
  input.append(size_t{64} << 20, 'x');
  input += "\"}}\n";
  input += R"({"jsonrpc":"1.0","id":4,"method":"initialize"})"
           "\n";
  input += R"({"jsonrpc":"2.0","id":null,"method":"initialize","params":{"protocolVersion":1}})"
           "\n";
  input += R"([])"
           "\n";
  input += R"({"jsonrpc":"2.0","id":5,)"
           "\n";
  input += R"([7,{"jsonrpc":"2.0","id":6,"method":"initialize","params":{"protocolVersion":1}}])"
           "\n";
  // An overlong answer of the editor's own is no request, and gets no answer under its id.
  input += R"({"jsonrpc":"2.0","id":0,"result":{"outcome":")";
  input.append(size_t{64} << 20, 'x');
  input += "\"}}\n";
  const auto refused = proc::Run(Context::Background(), {program}, {.Env = env, .Stdin = input}).value();
  EXPECT_EQ(refused.ExitCode, 0);
  const std::vector<std::string_view> answered = Lines(refused.Stdout);
  ASSERT_EQ(answered.size(), 7u) << refused.Stdout.substr(0, 2000);
  EXPECT_EQ(
      answered[0],
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"message too long: a message may hold at most 64 MiB"}})");
  EXPECT_EQ(answered[1],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");
  // A request whose id is null is refused as well, not taken for a notification.
  EXPECT_EQ(answered[2], answered[1]);
  EXPECT_EQ(answered[3], answered[1]);
  EXPECT_THAT(
      std::string(answered[4]),
      ::testing::StartsWith(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error)"));
  // Of a batch, what is no request gets its own refusal, and the rest is served.
  EXPECT_EQ(answered[5], answered[1]);
  EXPECT_EQ(json::Parse(answered[6]).value()["result"]["agentInfo"]["name"].String(), "quorvantelisk");

  const auto version = proc::Run(Context::Background(), {program, "--version"}, {.Env = env}).value();
  EXPECT_EQ(version.Stdout, "quorvantelisk-acp 0.0.0-dev\n");
  EXPECT_EQ(proc::Run(Context::Background(), {program, "--help"}, {.Env = env}).value().ExitCode, 2);
}

// With no thread to be had, a request is refused with the reason, and the agent goes on answering.
TEST(AcpProgramUnixTest, ARequestThatNoThreadCanBeStartedForIsRefusedAndTheAgentServesOn) {
  test::HttpFake gateway;
  const test::TempDir home;
  // A git that does not answer holds each session/new that asks it for the session's repository.
  const test::TempDir tools;
  ASSERT_TRUE(os::WriteFile(tools.Path("git"), "#!/bin/sh\nexec sleep 60\n", 0755));
  proc::Env env{{"PATH", tools.Path() + ":" + os::Getenv("PATH")},
                {"HOME", home.Path()},
                {"XDG_CONFIG_HOME", home.Path()},
                {"QUORVANTELISK_ACP_URL", gateway.URL()},
                {"QUORVANTELISK_ACP_TOKEN", "acp-token"}};
  test::LimitThreads(env, 16);
  const auto request = [](int id, std::string_view method, const json::Value& params) {
    return json::Encode(
               json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}) +
           "\n";
  };
  std::string input = request(1, "initialize", json::Object{{"protocolVersion", 1}});
  for (int id = 10; id < 110; ++id) {
    input += request(id, "session/new", json::Object{{"cwd", home.Path()}, {"mcpServers", json::Array{}}});
  }
  input += request(2, "initialize", json::Object{{"protocolVersion", 1}});
  const auto run =
      proc::Run(Context::Background(), {test::ProgramPath("quorvantelisk-acp")}, {.Env = env, .Stdin = input})
          .value();
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  std::map<int64_t, json::Value> answers = test::AnswersByID(run.Stdout);
  EXPECT_EQ(answers.size(), 102u) << "every request is answered";
  EXPECT_EQ(answers[1]["result"]["agentInfo"]["name"].String(), "quorvantelisk") << run.Stdout;
  size_t refused = 0;
  for (const auto& [id, answer] : answers) {
    if (answer.Has("result")) continue;
    EXPECT_EQ(answer["error"]["message"].String(),
              "the server is out of threads (Resource temporarily unavailable); try again once fewer "
              "requests are running")
        << json::Encode(answer);
    ++refused;
  }
  EXPECT_GT(refused, 0u) << "the limit leaves threads for every request";
}

}  // namespace
}  // namespace qv::bridges::acp
