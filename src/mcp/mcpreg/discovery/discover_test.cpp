/*
 * Runs discovery against fake HTTP servers and scripted child processes, from connecting to the
 * sorted list of tools. Most cases go through Names, which reduces the result to tool names or an
 * error. The HTTP cases cover paging, session headers, redirects and the wording of failures. The
 * child cases cover the environment passed on, chatter between messages, a server without tools
 * and an early exit.
 */
#include "mcp/mcpreg/discovery/discover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/testing.h"
#include "os/process_table.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"
#include "vault/testing.h"

namespace qv::mcpreg {
namespace {

using test::FailsWith;
using test::Must;
using test::Script;
using testing::ElementsAre;
using testing::HasSubstr;

// Answers the first request, as a client counts its ids from 1. It announces no tools capability,
// yet the tools are still asked for.
constexpr std::string_view kHello = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})";

Result<std::vector<std::string>> Names(const Server& server, const Secrets& secrets = {}) {
  const auto tools = TRY(DiscoverWithSecrets(Context::Background(), secrets, server));
  return Transform(tools, &DiscoveredTool::Name);
}

Server At(std::string url) { return {.Transport = "http", .URL = std::move(url)}; }

TEST(McpDiscoverTest, FollowsPagesInOneSessionAndEndsIt) {
  // The nameless tool must vanish and the rest come out sorted. The explicit length keeps the NUL
  // in the description, which is stored as U+FFFD.
  test::McpFake fake({test::WriteTool("c"), test::WriteTool(""), test::ReadTool("a", std::string("x\0", 2)),
                      test::WriteTool("b")});
  const auto tools =
      Must(DiscoverWithSecrets(Context::Background(), {.Headers = {{"x-key", "k"}}}, At(fake.URL())));
  ASSERT_THAT(Transform(tools, &DiscoveredTool::Name), ElementsAre("a", "b", "c"));
  EXPECT_EQ(tools[0].Description, "x\uFFFD");
  EXPECT_EQ(json::Encode(tools[0].Annotations), R"({"idempotentHint":false,"readOnlyHint":true})");
  EXPECT_TRUE(tools[1].Annotations.empty());

  const auto requests = fake.Http().Requests();
  // The initialize request, the initialized notification, two pages of tools and the closing
  // DELETE.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].JSON()["params"]["protocolVersion"].String(), "2025-06-18");
  EXPECT_EQ(requests[4].Method, "DELETE");
  // The first request is left out because the session and revision are unknown until it is
  // answered. The client offers 2025-06-18, but the fake chooses 2025-03-26, and later requests
  // must carry that choice.
  for (const auto& request : std::span(requests).subspan(1)) {
    EXPECT_EQ(request.Header("X-Key"), "k");
    EXPECT_EQ(request.Header("Mcp-Session-Id"), "session-1");
    EXPECT_EQ(request.Header("Mcp-Protocol-Version"), "2025-03-26");
  }
}

TEST(McpDiscoverTest, FailuresNameTheirStageOnOneRedactedLine) {
  // The secret spans two lines, so it is found only if redaction happens before the text is put on
  // one line.
  const test::ScopedSecrets secrets({{"global/T", "s3cr3t\n value"}});
  test::HttpFake http;
  const auto events = [](std::string data) {
    // The first event has an id but blank data and must be skipped to reach the message in the
    // second.
    return test::InPieces({"id: 1\ndata:\n\n", "data: " + data + "\n\n"});
  };
  http.On("/denied", 401);
  http.On("/page", 200, "<html>", {{"Content-Type", "text/html"}});
  // Sends a comment and no event, so the stream ends without a response.
  http.On("/silent", test::InPieces({": nothing\n\n"}));
  // One answer for each request in turn: initialize, the notification, then tools/list, which is
  // refused with an error that quotes the secret.
  http.OnEach("/leaks",
              {events(std::string(kHello)), test::Answer(202),
               events(R"({"jsonrpc":"2.0","id":2,"error":{"code":1,"message":"bad\n s3cr3t\n value"}})")});
  EXPECT_THAT(Names(At(http.URL("/denied"))), FailsWith("connect: HTTP 401 Unauthorized"));
  EXPECT_THAT(Names(At(http.URL("/page"))), FailsWith(R"(connect: unsupported content type "text/html")"));
  EXPECT_THAT(Names(At(http.URL("/silent"))),
              FailsWith("connect: the server's answer ended without a response"));
  EXPECT_THAT(Names(At(http.URL("/leaks"))),
              FailsWith(R"(tools/list: calling "tools/list": bad [global/T])"));
}

TEST(McpDiscoverTest, RedirectsStayOnTheHostAndOffPlainHttp) {
  test::McpFake fake({test::ReadTool("a")});
  test::HttpFake& http = fake.Http();
  // Status 307 makes the client repeat the POST with its body. Starting at /2 takes two redirects
  // and is accepted; /3 takes three and is refused.
  http.On("/1", test::RedirectTo("/mcp", 307));
  http.On("/2", test::RedirectTo("/1", 307));
  http.On("/3", test::RedirectTo("/2", 307));
  http.On("/away", test::RedirectTo("http://localhost:1/mcp", 307));
  EXPECT_OK(Names(At(http.URL("/2"))));
  EXPECT_THAT(Names(At(http.URL("/3"))), FailsWith(HasSubstr("too many redirects")));
  EXPECT_THAT(Names(At(http.URL("/away"))),
              FailsWith(HasSubstr("refusing cross-host redirect to localhost:1")));

  // Calls the policy directly with the same host on both sides, so that only the change of scheme
  // can cause a refusal.
  const httpx::RedirectPolicy secure = DiscoveryRedirects("https://h/mcp");
  EXPECT_OK(secure({"https://h/v2", "h", "h", 1}));
  EXPECT_THAT(secure({"http://h/v2", "h", "h", 1}), FailsWith("refusing redirect from https to http"));
}

TEST(McpDiscoverTest, AChildGetsOnlyItsOwnSecretsAndMayChatter) {
  // Both variables are set in this process and must be missing from the child's environment, while
  // TOKEN, given as a secret of the server, must arrive.
  test::ScopedEnv env("QUORVANTELISK_SECRET", "1");
  env.Set("ANTHROPIC_API_KEY", "1");
  test::ScriptedAgent child;
  // The banner is not JSON and is skipped. The server's ping deliberately has id 2, like the
  // pending tools/list: the client must tell a request from a response by its form, answer it and
  // keep waiting.
  child.Always(Script()
                   .Print("starting up\n")
                   .Expect("initialize")
                   .Reply(kHello)
                   .Expect("tools/list")
                   .Reply(R"({"jsonrpc":"2.0","id":2,"method":"ping"})")
                   .Expect(R"("id":2,"result":{})")
                   .Reply(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"a"}]}})")
                   .ReadStdin());
  EXPECT_THAT(Names({.Transport = "stdio", .Command = child.Path()}, {.Env = {{"TOKEN", "t"}}}),
              test::IsOkAnd(ElementsAre("a")));
  const auto call = child.Calls().at(0);
  EXPECT_EQ(call.Env.at("TOKEN"), "t");
  EXPECT_FALSE(call.Env.contains("QUORVANTELISK_SECRET") || call.Env.contains("ANTHROPIC_API_KEY"));
  // By now the client is destroyed, which must have ended the child.
  EXPECT_FALSE(os::ProcessAlive(call.Pid));
}

TEST(McpDiscoverTest, AChildMayHaveNoToolsOrDie) {
  test::ScriptedAgent child;
  // Code -32601 means "method not found" in JSON-RPC. From a server that announced no tools, on
  // the first page, it counts as an empty list.
  child.Once(Script()
                 .Expect()
                 .Reply(kHello)
                 .Expect("tools/list")
                 .Reply(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"no"}})"));
  // The second run exits before answering initialize, so the failure belongs to the connect stage.
  child.Once(Script().Expect().Exit(3));
  const Server server{.Transport = "stdio", .Command = child.Path()};
  EXPECT_THAT(Names(server), test::IsOkAnd(ElementsAre()));
  EXPECT_THAT(Names(server), FailsWith("connect: the server exited with code 3"));
}

}  // namespace
}  // namespace qv::mcpreg
