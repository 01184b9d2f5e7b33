/*
 * Exercises the MCP server from outside, first over HTTP against a fake dashboard and then as the
 * built program fed through standard input. The HTTP tests open a session with kInitialize and
 * pass its Mcp-Session-Id to later posts; the fixture provides the server where the real clock and
 * a fixed dashboard answer will do, and the session and cancel tests build their own. The program
 * tests write a whole session at once, let the input end, and look up the answers by id.
 */
#include "bridges/mcp/serve.h"

#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "bridges/mcp/tools.h"
#include "mcp/server/http.h"
#include "os/env.h"
#include "platform/httpx/client.h"
#include "platform/proc/proc.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/http_fake.h"
#include "support/programs.h"
#include "support/raw_connection.h"

namespace qv::bridges::mcp {
namespace {

// The port is picked beforehand because the host test builds its Host headers and expected
// messages from it. The allowed hosts come in three spellings on purpose: upper case with a port,
// a full origin, and a bare IPv6 address.
Settings RemoteSettings(const test::HttpFake& web) {
  Settings settings;
  settings.Transport = "http";
  settings.Port = test::FreePort();
  settings.WebURL = web.URL();
  settings.WorkerURL = test::UnreachableURL();
  // The host test reaches these names with other ports and in lower case, so the entries must
  // match by host alone.
  settings.AllowedHosts = {"MCP.lan:8900", "http://192.0.2.7:8900", "2001:db8::7"};
  return settings;
}

class McpHttpTest : public ::testing::Test {
 protected:
  // The fake gives the same peer for whatever token is asked about. "token-a" and "token-b" are
  // thus both peer "a", and a test that tells them apart shows that the token itself counts, not
  // the slug.
  McpHttpTest() {
    web_.On("GET /api/kelm/a2a/introspect", 200,
            R"({"active": true, "peer_id": 1, "slug": "a", "allowed_repo_ids": [1]})");
  }

  // An empty session or version leaves its header out altogether, which is how the tests send a
  // request without one.
  httpx::Response Post(std::string_view body, std::string_view token, std::string_view session = {},
                       std::string_view version = {}) const {
    httpx::Headers headers{{"Authorization", "Bearer " + std::string(token)},
                           {"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) headers.Set("Mcp-Session-Id", session);
    if (!version.empty()) headers.Set("MCP-Protocol-Version", version);
    return httpx::Client(10s)
        .Do(Context::Background(),
            httpx::Post(service_->URL() + "/mcp", "application/json", std::string(body), headers))
        .value();
  }

  // The order of these members matters: each is built from those above it, and destruction runs in
  // reverse, so the service goes before the server, bridge and fake dashboard that it depends on.
  test::HttpFake web_;
  Bridge bridge_{RemoteSettings(web_)};
  qv::mcp::Server server_ = BuildServer(bridge_);
  std::unique_ptr<HttpService> service_ = StartHttp(Context::Background(), bridge_, server_).value();
};

// This revision still has batches. The batch test derives a newer handshake by replacing the date
// in this text, so the date must occur in it just once.
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
constexpr std::string_view kList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

TEST_F(McpHttpTest, ASessionServesOnlyTheTokenThatOpenedIt) {
  const auto opened = Post(kInitialize, "token-a");
  ASSERT_EQ(opened.Status, 200) << opened.Body;
  EXPECT_EQ(json::Parse(opened.Body).value()["result"]["protocolVersion"].String(), "2025-03-26");
  const std::string session = opened.Headers.Get("Mcp-Session-Id");
  ASSERT_FALSE(session.empty());

  EXPECT_EQ(Post(kList, "token-a", session, "2025-03-26").Status, 200);
  // The session exists and token-b is itself valid, so this is a 403 and not a 401 or 404.
  EXPECT_EQ(Post(kList, "token-b", session).Status, 403);
  // A request other than initialize needs a session: without one it is a 400, while an unknown one
  // is a 404 below.
  EXPECT_EQ(Post(kList, "token-a").Status, 400);
  EXPECT_EQ(Post(kList, "token-a", "no-such-session").Status, 404);
  EXPECT_EQ(Post(kList, "token-a", session, "1999-01-01").Status, 400);
  // A notification has no id and so gets no answer, just the 202.
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "token-a", session).Status,
            202);
}

TEST_F(McpHttpTest, ABodyOverTheLimitIsTooLargeAndOneThatBreaksOffIsNot) {
  const std::string session = Post(kInitialize, "token-a").Headers.Get("Mcp-Session-Id");
  // The x's alone are 4 << 20 = 4,194,304 bytes, exactly 4 MiB, so the JSON around them takes the
  // body over the limit.
  const auto large = Post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"x":")" +
                              std::string(4 << 20, 'x') + R"("}})",
                          "token-a", session);
  EXPECT_EQ(large.Status, 413);
  EXPECT_EQ(Trim(large.Body), "request body too large: a body may hold at most 4 MiB");

  const std::string port(Cut(Cut(service_->URL(), "127.0.0.1:").After, "/").Before);
  test::RawConnection broken(std::stoi(port));
  // The header promises 100 bytes, but just the 10 of {"jsonrpc" follow. A raw connection is
  // needed because an HTTP client would send a length that fits its body.
  broken.Send(fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer token-a\r\nMcp-Session-Id: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{{\"jsonrpc\"",
      port, session));
  // Closing only the writing side tells the server that the body has ended early, while the answer
  // can still be read.
  broken.CloseWrite();
  const std::string answer = broken.ReadToEnd();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_FALSE(answer.contains("too large")) << answer;
}

TEST_F(McpHttpTest, ABatchIsOneArrayWhereTheRevisionHasBatchesAndRefusedWhereItHasNone) {
  const std::string older = Post(kInitialize, "token-a").Headers.Get("Mcp-Session-Id");
  // A batch of one must still be answered with an array, not with a bare object.
  const auto one = Post("[" + std::string(kList) + "]", "token-a", older);
  ASSERT_EQ(one.Status, 200) << one.Body;
  const json::Value answers = json::Parse(one.Body).value();
  ASSERT_TRUE(answers.IsArray()) << one.Body;
  EXPECT_EQ(answers[0]["result"]["tools"].Items().size(), 42u);
  // The second message has no method. It must fail alone, with its neighbour still answered.
  const auto mixed = Post("[" + std::string(kList) + R"(,{"jsonrpc":"2.0","id":3}])", "token-a", older);
  ASSERT_EQ(mixed.Status, 200) << mixed.Body;
  const json::Value both = json::Parse(mixed.Body).value();
  ASSERT_EQ(both.Items().size(), 2u);
  EXPECT_EQ(both[0]["id"].Int(), 2);
  // The id in the answer is null although the message carried 3, because the message was not
  // accepted as a request.
  EXPECT_EQ(both[1], json::Value(json::Object{
                         {"jsonrpc", "2.0"},
                         {"id", nullptr},
                         {"error", json::Object{{"code", -32600}, {"message", "Invalid Request"}}}}));

  std::string newer_init(kInitialize);
  // Both dates have 10 characters, so the rest of the handshake stays as it was.
  newer_init.replace(newer_init.find("2025-03-26"), 10, "2025-06-18");
  const std::string newer = Post(newer_init, "token-a").Headers.Get("Mcp-Session-Id");
  // Both messages would be valid alone, so the refusal is due to the batch. It is one error object
  // for the whole body, not an array.
  const auto refused = Post("[" + std::string(kList) + "," + std::string(kList) + "]", "token-a", newer);
  EXPECT_EQ(refused.Status, 400);
  const json::Value refusal = json::Parse(refused.Body).value();
  EXPECT_EQ(refusal["error"]["code"].Int(), -32600);
  EXPECT_EQ(refusal["error"]["message"].String(),
            "Invalid Request: protocol revision 2025-06-18 has no batches; send one message at a time");

  // A wrong jsonrpc version, an empty batch, and an id that is an object: all three are invalid
  // requests, not unknown methods or bad parameters.
  for (const std::string_view body : {R"({"jsonrpc":"1.0","id":1,"method":"initialize"})", "[]",
                                      R"({"jsonrpc":"2.0","id":{},"method":"tools/list"})"}) {
    const auto invalid = Post(body, "token-a", newer);
    EXPECT_EQ(invalid.Status, 400) << body;
    EXPECT_EQ(json::Parse(invalid.Body).value()["error"]["code"].Int(), -32600) << body;
  }
  // Here the request is well formed and its parameter has the wrong type, a number for a string,
  // hence -32602 and not -32600. A failed handshake must not hand out a session either.
  const auto versionless = Post(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":20250618,"capabilities":{}}})",
      "token-a");
  EXPECT_EQ(json::Parse(versionless.Body).value()["error"]["code"].Int(), -32602) << versionless.Body;
  EXPECT_EQ(versionless.Headers.Get("Mcp-Session-Id"), "");
}

TEST_F(McpHttpTest, RefusesWhatCarriesNoVerifiedBearerToken) {
  // This request has no Authorization header at all. It is told so in the body, without the
  // WWW-Authenticate challenge that a rejected token gets below.
  const auto bare = httpx::Client(10s).Do(
      Context::Background(), httpx::Post(service_->URL(), "application/json", std::string(kInitialize)));
  EXPECT_EQ(bare->Status, 401);
  EXPECT_EQ(bare->Body, "no bearer token\n");
  EXPECT_EQ(bare->Headers.Get("WWW-Authenticate"), "");
  // "Bearer a b" has one part too many and must not be read as the token "a".
  const auto three = httpx::Client(10s).Do(
      Context::Background(), httpx::Post(service_->URL(), "application/json", std::string(kInitialize),
                                         {{"Authorization", "Bearer a b"}}));
  EXPECT_EQ(three->Status, 401);
  // This takes the place of the fixture's answer. token-c has not been used before in this test,
  // so no cached answer can hide the change.
  web_.On("GET /api/kelm/a2a/introspect", 200, R"({"active": false})");
  const auto inactive = Post(kInitialize, "token-c");
  EXPECT_EQ(inactive.Status, 401);
  EXPECT_EQ(inactive.Headers.Get("WWW-Authenticate"), R"(Bearer error="invalid_token")");
}

// A web page whose name was rebound to loopback sends its own name as Host and Origin.
TEST_F(McpHttpTest, ARequestFromANameThatIsNotThisServersIsRefusedBeforeItsTokenIsAsked) {
  const std::string port = std::to_string(bridge_.Config().Port);
  const std::string hint = "; QUORVANTELISK_MCP_ALLOWED_HOSTS adds names\n";
  // Refused cases give the exact body, and accepted ones leave it empty because it is not
  // compared. Where Host and Origin are both foreign, the expected message names the Host, which
  // fixes the order of the checks. The name beginning with "localhost." guards against matching by
  // prefix, and "null" is what browsers send for an opaque origin.
  const struct {
    std::string Host;
    std::optional<std::string> Origin;
    int Status;
    std::string Body;
  } cases[] = {
      {"evil.example.com:" + port, std::nullopt, 403,
       "forbidden: Host \"evil.example.com:" + port + "\" is not a name of this server" + hint},
      {"127.0.0.1:" + port, "http://evil.example.com", 403,
       "forbidden: Origin \"http://evil.example.com\" is not an origin of this server" + hint},
      {"evil.example.com", "http://evil.example.com", 403,
       "forbidden: Host \"evil.example.com\" is not a name of this server" + hint},
      {"127.0.0.1:" + port, "null", 403, "forbidden: Origin \"null\" is not an origin of this server" + hint},
      {"localhost.evil.example.com", std::nullopt, 403,
       "forbidden: Host \"localhost.evil.example.com\" is not a name of this server" + hint},
      {"127.0.0.1:" + port, std::nullopt, 200, ""},
      {"LOCALHOST:" + port, "http://localhost:5173", 200, ""},
      {"[::1]:" + port, "https://[::1]", 200, ""},
      // Every name and address of loopback is this machine's.
      {"127.0.0.2:" + port, "http://app.localhost:5173", 200, ""},
      {"[::ffff:127.0.0.1]:" + port, std::nullopt, 200, ""},
      // The operator's names, written with a port or as an origin, name the host whatever its port.
      {"mcp.lan:" + port, "http://mcp.lan:" + port, 200, ""},
      {"192.0.2.7", std::nullopt, 200, ""},
      {"[2001:db8::7]:" + port, std::nullopt, 200, ""},
  };
  for (const auto& [host, origin, status, body] : cases) {
    // The Host header is set by hand, while the connection still goes to the service's own
    // address.
    httpx::Headers headers{{"Authorization", "Bearer token-a"}, {"Host", host}};
    if (origin) headers.Set("Origin", *origin);
    const auto answer =
        httpx::Client(10s)
            .Do(Context::Background(),
                httpx::Post(service_->URL() + "/mcp", "application/json", std::string(kInitialize), headers))
            .value();
    EXPECT_EQ(answer.Status, status) << host << " " << origin.value_or("") << ": " << answer.Body;
    if (status != 200) {
      EXPECT_EQ(answer.Body, body);
    }
  }
  // The refused ones cost the dashboard nothing: the valid token was asked after once, and then cached.
  EXPECT_EQ(web_.Count("GET /api/kelm/a2a/introspect"), 1);
}

// Sessions that their clients left without a DELETE end by themselves.
TEST(McpHttpSessionsTest, AnIdleSessionExpiresAndAPeerPastItsBoundGivesUpOnlyItsOwn) {
  test::HttpFake web;
  web.On("GET /api/kelm/a2a/introspect", 200,
         R"({"active": true, "peer_id": 1, "slug": "a", "allowed_repo_ids": [1]})");
  test::FakeClock clock;
  Bridge bridge(RemoteSettings(web));
  const qv::mcp::Server server = BuildServer(bridge);
  // Only the server runs on the fake clock. The client's requests use a plain background context,
  // so advancing the clock does not time them out.
  const auto service = StartHttp(Context::Background(clock), bridge, server).value();
  const httpx::Client client(10s);
  const auto post = [&](std::string_view body, std::string_view session, std::string_view token = "token-a") {
    httpx::Headers headers{{"Authorization", "Bearer " + std::string(token)}};
    if (!session.empty()) headers.Set("Mcp-Session-Id", session);
    return client
        .Do(Context::Background(),
            httpx::Post(service->URL() + "/mcp", "application/json", std::string(body), headers))
        .value();
  };
  // Opens sessions for one token and returns the id of the first, which is the one expected to
  // give way when the token exceeds its bound.
  const auto open_sessions = [&](std::string_view token, size_t count) {
    std::string first;
    for (size_t i = 0; i < count; ++i) {
      // A second between sessions gives them distinct times, so which one is oldest is never a
      // tie.
      clock.Advance(1s);
      const auto opened = post(kInitialize, "", token);
      EXPECT_EQ(opened.Status, 200) << token << " " << i << ": " << opened.Body;
      if (first.empty()) first = opened.Headers.Get("Mcp-Session-Id");
    }
    return first;
  };

  const std::string idle = post(kInitialize, "").Headers.Get("Mcp-Session-Id");
  const std::string used = post(kInitialize, "").Headers.Get("Mcp-Session-Id");
  // With the limit of one hour, `used` is touched at 59 minutes. At 61 minutes `idle` has been
  // unused for longer than the hour, but `used` for just 2 minutes.
  clock.Advance(qv::mcp::kSessionIdleLimit - 1min);
  EXPECT_EQ(post(kList, used).Status, 200);
  clock.Advance(2min);
  EXPECT_EQ(post(kList, idle).Status, 404);
  EXPECT_EQ(post(kList, used).Status, 200);

  // Another peer past its own bound gives up its own oldest session, and leaves token-a's alone.
  const std::string first_of_b = open_sessions("token-b", qv::mcp::kMaxSessionsPerToken + 1);
  EXPECT_EQ(post(kList, first_of_b, "token-b").Status, 404);
  EXPECT_EQ(post(kList, used).Status, 200);

  // With every session taken, a peer that holds none is refused, and one that holds some gives up its own.
  const size_t peers_to_fill = qv::mcp::kMaxSessions / qv::mcp::kMaxSessionsPerToken - 2;
  // Two shares are left out of the fill, one for token-b, which already holds M, and one for
  // token-a. With the total of 1000 that makes 1000 - 2M sessions here.
  for (size_t peer = 0; peer < peers_to_fill; ++peer)
    open_sessions(fmt::format("token-{}", peer), qv::mcp::kMaxSessionsPerToken);
  // One fewer than M, because `used` already belongs to token-a. M for token-b, 1000 - 2M for the
  // others and M for token-a add up to 1000, so the server is now full.
  const std::string first_of_a = open_sessions("token-a", qv::mcp::kMaxSessionsPerToken - 1);
  // token-z has no session of its own to give up, and another peer's is not taken for it.
  const auto refused = post(kInitialize, "", "token-z");
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(
      refused.Body,
      "too many sessions: all 1000 are taken by other peers; try again once one has been idle for 1h0m0s\n");
  // Besides checking that it is alive, this post makes `used` more recent than first_of_a, which
  // decides which of the two goes at the end.
  EXPECT_EQ(post(kList, used).Status, 200);
  // The server is still full, but token-b can trade one of its own sessions for the new one; the
  // helper checks for the 200.
  open_sessions("token-b", 1);
  EXPECT_EQ(post(kList, used).Status, 200);
  // At its own bound, token-a gives up its least recently used session.
  open_sessions("token-a", 1);
  // `used` was opened before first_of_a but has been used since, so the choice goes by last use
  // and not by age.
  EXPECT_EQ(post(kList, first_of_a).Status, 404);
  EXPECT_EQ(post(kList, used).Status, 200);
}

TEST(McpHttpCancelTest, ACallThatItsClientCancelsEndsWithNoAnswer) {
  test::HttpFake web;
  web.On("GET /api/kelm/a2a/introspect", 200,
         R"({"active": true, "peer_id": 1, "slug": "a", "allowed_repo_ids": [1]})");
  // The gateway hangs, so the tool call is still running when the cancellation arrives.
  web.On("POST /api/kelm/a2a", [](const httpapi::Request& request) { return test::Hang(request); });
  Bridge bridge(RemoteSettings(web));
  const qv::mcp::Server server = BuildServer(bridge);
  const auto service = StartHttp(Context::Background(), bridge, server).value();
  const auto post = [&](std::string body, std::string session) {
    httpx::Headers headers{{"Authorization", "Bearer token-a"}};
    if (!session.empty()) headers.Set("Mcp-Session-Id", session);
    // Long enough that the hanging call is ended by the cancellation and not by this client's own
    // limit.
    return httpx::Client(60s)
        .Do(Context::Background(), httpx::Post(service->URL() + "/mcp", "application/json", body, headers))
        .value();
  };
  const std::string session = post(std::string(kInitialize), "").Headers.Get("Mcp-Session-Id");
  ASSERT_FALSE(session.empty());

  httpx::Response cancelled;
  // The post blocks until the call ends, so it needs its own thread while this one sends the
  // cancellation. `cancelled` is written there and may be read only after the join.
  std::thread call([&] {
    cancelled = post(
        R"({"jsonrpc":"2.0","id":"c-1","method":"tools/call","params":{"name":"task_status","arguments":{"task_key":"AB-1"}}})",
        session);
  });
  // Without this wait the cancellation could overtake the call and find no request "c-1" to
  // cancel.
  ASSERT_TRUE(test::Eventually([&] { return web.Count("POST /api/kelm/a2a") == 1; }));
  EXPECT_EQ(
      post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c-1"}})", session)
          .Status,
      202);
  call.join();
  // The cancelled call's own POST closes like a notification's: accepted, with no JSON-RPC message
  // in it.
  EXPECT_EQ(cancelled.Status, 202);
  EXPECT_EQ(cancelled.Body, "");
}

}  // namespace
}  // namespace qv::bridges::mcp

namespace qv::bridges::mcp {
namespace {

// The built program, as an agent program starts it.
TEST(McpProgramTest, AnswersOverStandardInputAndOutputAndEndsWithItsInput) {
  // One message per line, and the input ends after the last. task_run comes without arguments, so
  // it must be refused for its parameters, and the worker address can be unreachable.
  const std::string session =
      std::string(kInitialize) + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
      std::string(kList) + "\n" +
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"task_run","arguments":{}}})" + "\n";
  const proc::Env env{{"QUORVANTELISK_WORKER_URL", test::UnreachableURL()}, {"PATH", os::Getenv("PATH")}};
  const auto run = proc::Run(Context::Background(), {test::ProgramPath("quorvantelisk-mcp")},
                             {.Env = env, .Stdin = session})
                       .value();
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  // Keyed by id, so the test does not depend on the order of the answers. Indexing a missing id
  // yields an empty value, which fails the comparison below.
  std::map<int64_t, json::Value> answers = test::AnswersByID(run.Stdout);
  EXPECT_EQ(answers[1]["result"]["serverInfo"]["name"].String(), "quorvantelisk");
  EXPECT_EQ(answers[2]["result"]["tools"].Items().size(), 42u);
  EXPECT_EQ(answers[3]["error"]["code"].Int(), -32602);
}

// The doubled braces are fmt's escapes for single ones; the lone {} takes the id.
std::string ToolCall(int id) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"task_status","arguments":{{"task_key":"AB-1"}}}}}})",
      id);
}

// An agent program ends its session by closing the server's input. The calls that this cuts short are left
// unanswered: a made-up failure written after the close is an answer that the client no longer expects. What
// it cuts nothing short of, also in a batch, is answered.
TEST(McpProgramTest, CallsThatTheEndOfInputCutsShortAreLeftUnanswered) {
  test::HttpFake worker;
  worker.On("GET /internal/tasks/AB-1", [](const httpapi::Request& request) { return test::Hang(request); });
  // Of a batch, a call refused before it runs is answered too, though it comes after one that the close cuts
  // short.
  const std::string session =
      std::string(kInitialize) + "\n" + ToolCall(5) + "\n[" + ToolCall(3) +
      R"(,{"jsonrpc":"2.0","id":4,"method":"ping"},)" + std::string(kList) +
      R"(,{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"no_such_tool"}}])" + "\n";
  const proc::Env env{{"QUORVANTELISK_WORKER_URL", worker.URL()}, {"PATH", os::Getenv("PATH")}};
  const auto run = proc::Run(Context::Background(), {test::ProgramPath("quorvantelisk-mcp")},
                             {.Env = env, .Stdin = session})
                       .value();
  // The hanging calls must not keep the program alive or turn its exit into a failure.
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  const auto answers = test::AnswersByID(run.Stdout);
  EXPECT_TRUE(answers.contains(1)) << run.Stdout;
  EXPECT_FALSE(answers.contains(5)) << run.Stdout;
  EXPECT_FALSE(answers.contains(3)) << run.Stdout;
  EXPECT_TRUE(answers.contains(4)) << run.Stdout;
  // The map is const and at() throws on a missing id, so the test has to stop here if there is no
  // answer.
  ASSERT_TRUE(answers.contains(2)) << run.Stdout;
  EXPECT_EQ(answers.at(2)["result"]["tools"].Items().size(), 42u);
  ASSERT_TRUE(answers.contains(6)) << run.Stdout;
  EXPECT_EQ(answers.at(6)["error"]["message"].String(), "unknown tool \"no_such_tool\"");
}

// With no thread to be had, a call is refused with the reason, and the server goes on answering.
TEST(McpProgramUnixTest, ACallThatNoThreadCanBeStartedForIsRefusedAndTheServerServesOn) {
  test::HttpFake worker;
  worker.On("GET /internal/tasks/AB-1", [](const httpapi::Request& request) { return test::Hang(request); });
  std::string session = std::string(kInitialize) + "\n";
  // Ids 10 to 109 make 100 calls against a limit of 16 threads. The worker hangs, so a call that
  // gets a thread keeps it and the limit is sure to be reached.
  for (int id = 10; id < 110; ++id) session += ToolCall(id) + "\n";
  // The ping comes after all the calls, so its answer shows that the server outlived the refusals.
  session += R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
             "\n";
  proc::Env env{{"QUORVANTELISK_WORKER_URL", worker.URL()}, {"PATH", os::Getenv("PATH")}};
  // This changes env, so it must come before the program is started with it.
  test::LimitThreads(env, 16);
  const auto run = proc::Run(Context::Background(), {test::ProgramPath("quorvantelisk-mcp")},
                             {.Env = env, .Stdin = session})
                       .value();
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  const auto answers = test::AnswersByID(run.Stdout);
  EXPECT_TRUE(answers.contains(2)) << run.Stdout << run.Stderr;
  size_t refused = 0;
  for (const auto& [id, answer] : answers) {
    // Ids 1 and 2 are the handshake and the ping. A call that did get a thread is cut short by the
    // end of input and has no answer, so any answer from 10 on must be a refusal.
    if (id < 10) continue;
    EXPECT_EQ(answer["error"]["code"].Int(), -32603) << json::Encode(answer);
    EXPECT_EQ(answer["error"]["message"].String(),
              "the server is out of threads (Resource temporarily unavailable); try again once fewer "
              "requests are running");
    ++refused;
  }
  // Without this the loop would also pass when no call was refused at all.
  EXPECT_GT(refused, 0u) << "the limit leaves threads for every call";
}

}  // namespace
}  // namespace qv::bridges::mcp
