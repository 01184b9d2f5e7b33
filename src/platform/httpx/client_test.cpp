#include "platform/httpx/client.h"

#include <future>
#include <string>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "os/fs.h"
#include "platform/httpx/transfer.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/tls_relay.h"

namespace qv::httpx {
namespace {

using test::FailsAs;
using test::FailsWith;
using test::IsOkAnd;
using test::Must;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class HttpClientTest : public ::testing::Test {
 protected:
  std::string ByName(const test::HttpFake& fake, std::string_view path) {
    return ReplaceAll(fake.URL(path), "127.0.0.1", "localhost");
  }

  auto InBackground(Client client, std::string url) {
    return std::async(std::launch::async, [this, client, url] { return client.Do(ctx_, Get(url)); });
  }

  test::FakeClock clock_;
  CancelScope ctx_ = Context::Background(clock_).WithCancel();
  test::HttpFake fake_;
};

TEST_F(HttpClientTest, SendsTheRequestAsGivenAndReturnsAnyStatus) {
  fake_.On("/", 418, "tea", {{"X-Many", "1"}, {"X-Many", "2"}});
  const std::string body = std::string(3 << 20, 'x') + '\0' + "y";
  const Response response =
      Must(Client().Do(ctx_, {"PATCH", fake_.URL("/a%2Fb?q=1 2#part"), {{"X-Empty", ""}}, body}));
  EXPECT_EQ(response.Status, 418);
  EXPECT_EQ(response.Body, "tea");
  EXPECT_THAT(response.Headers.GetAll("x-many"), ::testing::ElementsAre("1", "2"));

  const test::RecordedRequest sent = fake_.Last("PATCH /");
  EXPECT_EQ(sent.Target, "/a%2Fb?q=1%202");
  EXPECT_TRUE(sent.Body == body);
  EXPECT_TRUE(sent.Headers.Has("X-Empty"));
  EXPECT_FALSE(sent.Headers.Has("Content-Type"));

  EXPECT_EQ(Must(Client().Do(ctx_, {"HEAD", fake_.URL()})).Headers.Get("Content-Length"), "3");
  EXPECT_THAT(Client().Do(ctx_, Get(fake_.URL()), 2), FailsAs(kErrBodyTooLarge));
}

TEST_F(HttpClientTest, SendsNothingThatIsInvalidOrAlreadyEnded) {
  for (const Request& request :
       {Get(fake_.URL(), {{"X-Key", "secret\r\nX-Evil: 1"}}), Get(fake_.URL(), {{"X\n", "1"}}),
        Request{"GET /x", fake_.URL()}, Get(fake_.URL("/secret\r\n")), Get("file:///secret"),
        Get("http:///secret")}) {
    EXPECT_THAT(Client().Do(ctx_, request),
                AllOf(FailsAs(kErrInvalidRequest), FailsWith(Not(HasSubstr("secret")))));
  }
  ctx_.Cancel();
  EXPECT_THAT(Client().Do(ctx_, Get(fake_.URL())), FailsAs(kErrCanceled));
  EXPECT_EQ(fake_.Count(), 0u);
}

TEST_F(HttpClientTest, AnErrorNamesOnlySchemeAndHost) {
  const std::string origin = test::UnreachableURL();
  const auto failed =
      Client().Do(ctx_, PostJSON(ReplaceAll(origin, "//", "//me:secret@") + "/secret?secret", 1));
  EXPECT_THAT(failed, FailsWith(AllOf(StartsWith("Post \"" + origin + "\": "), Not(HasSubstr("secret")))));
  EXPECT_TRUE(failed.Is(kErrConnectFailed));
  EXPECT_FALSE(failed.Is(kErrDeadlineExceeded));
}

TEST_F(HttpClientTest, ReusesAConnectionFromAnyThread) {
  fake_.On("/", [](const httpapi::Request&) {
    thread_local int on_this_connection = 0;
    return test::Answer(200, std::to_string(++on_this_connection));
  });
  EXPECT_EQ(Must(Client().Do(ctx_, Get(fake_.URL()))).Body, "1");
  EXPECT_EQ(Must(InBackground(Client(5s), fake_.URL("/other")).get()).Body, "2");
}

// The server closes its side of an idle connection after a fifth of a second; the fake keeps its own open.
TEST_F(HttpClientTest, AnIdleConnectionLeavesThePoolWhenThePeerClosesItAndNotBefore) {
  const auto closing =
      Must(httpapi::Server::Start(Context::Background(), {.IdleTimeout = 200ms},
                                  [](const httpapi::Request&) { return test::Answer(200); }));
  fake_.On("/", 200);
  for (const std::string& url : {closing->URL(), fake_.URL()}) {
    EXPECT_EQ(Must(Client().Do(ctx_, Get(url))).Status, 200);
    EXPECT_EQ(IdleConnections(url), 1U) << url;
  }
  EXPECT_TRUE(test::Eventually([&] { return IdleConnections(closing->URL()) == 0; }, 10s));
  EXPECT_EQ(IdleConnections(fake_.URL()), 1U);
  EXPECT_EQ(Must(Client().Do(ctx_, Get(closing->URL()))).Status, 200);
}

TEST_F(HttpClientTest, EndingTheContextInterruptsAReadAndThePoolStaysUsable) {
  fake_.On("/", 200);
  fake_.On("/stream", test::InPieces({"first\n"}, test::Then::kHang));
  const CancelScope scope = ctx_.WithCancel();
  Client client;
  client.StallTimeout = 1h;
  Stream stream = Must(client.Open(scope, Get(fake_.URL("/stream"))));
  EXPECT_THAT(ReadUpTo(stream, 6), IsOkAnd("first\n"));

  auto rest = std::async(std::launch::async, [&] { return ReadBody(stream); });
  clock_.AwaitTimer(1h);
  scope.Cancel();
  EXPECT_THAT(rest.get(), FailsAs(kErrCanceled));
  EXPECT_EQ(Must(client.Do(ctx_, Get(fake_.URL()))).Status, 200);
}

TEST_F(HttpClientTest, TimeLimitsRunOnTheContextsClock) {
  fake_.On("/head", test::Hang);
  fake_.On("/body", test::InPieces({}, test::Then::kHang));
  const std::pair<Duration Client::*, const char*> cases[] = {{&Client::Timeout, "/head"},
                                                              {&Client::Timeout, "/body"},
                                                              {&Client::HeaderTimeout, "/head"},
                                                              {&Client::StallTimeout, "/body"}};
  for (const auto& [limit, path] : cases) {
    Client client;
    client.*limit = 1h;
    const size_t earlier = fake_.Count();
    auto response = InBackground(client, fake_.URL(path));
    fake_.Await(earlier + 1);
    clock_.AwaitAndAdvance(1h);
    EXPECT_THAT(response.get(), FailsAs(kErrDeadlineExceeded)) << path;
  }
}

TEST_F(HttpClientTest, ABrokenBodyIsAnErrorAfterWhatArrived) {
  fake_.On("/", test::InPieces({"par", "t"}, test::Then::kBreak));
  Stream stream = Must(Client().Open(ctx_, Get(fake_.URL())));
  EXPECT_THAT(ReadUpTo(stream, 4), IsOkAnd("part"));
  EXPECT_FALSE(ReadBody(stream));
}

TEST_F(HttpClientTest, OnlyA307Or308RepeatsTheBody) {
  fake_.On("/to", 200);
  for (const auto& [status, method, body] :
       {std::tuple(302, "GET", ""), {303, "GET", ""}, {307, "POST", "1"}, {308, "POST", "1"}}) {
    fake_.On("/from", test::RedirectTo("to", status));
    ASSERT_OK(Client().Do(ctx_, PostJSON(fake_.URL("/from"), 1, {{"Authorization", "key"}})));
    const test::RecordedRequest sent = fake_.Last("/to");
    EXPECT_EQ(sent.Method, method);
    EXPECT_EQ(sent.Body, body);
    EXPECT_EQ(sent.Header("Authorization"), "key");
  }
}

TEST_F(HttpClientTest, CredentialsGoNeitherToAnotherHostNorFromHttpsToHttp) {
  test::HttpFake secure(test::HttpFake::kSelfSignedHttps);
  secure.On("/", test::RedirectTo(fake_.URL("/to")));
  fake_.On("/from", test::RedirectTo(ByName(fake_, "/to")));
  for (const std::string& url : {fake_.URL("/from"), secure.URL()}) {
    ASSERT_OK(Insecure({}).Do(
        ctx_, Get(ReplaceAll(url, "//", "//me:pw@"), {{"X-Api-Key", "key"}, {"Range", "bytes=1-"}})));
    const test::RecordedRequest sent = fake_.Last("/to");
    EXPECT_FALSE(sent.Headers.Has("Authorization") || sent.Headers.Has("X-Api-Key")) << url;
    EXPECT_EQ(sent.Header("Range"), "bytes=1-");
  }
  EXPECT_EQ(secure.Last().Header("Authorization"), "Basic bWU6cHc=");
}

TEST_F(HttpClientTest, ThePolicyDecidesEachRedirect) {
  fake_.On("/{left}", [](const httpapi::Request& request) {
    const int64_t left = request.PathInt("left").value();
    return left == 0 ? test::Answer(200) : test::RedirectTo(std::to_string(left - 1));
  });
  fake_.On("/away", test::RedirectTo("http://Other.invalid:81/secret"));
  fake_.On("/file", test::RedirectTo("file:///etc/passwd"));
  Client client;
  EXPECT_OK(client.Do(ctx_, Get(fake_.URL("/10"))));
  EXPECT_THAT(client.Do(ctx_, Get(fake_.URL("/11"))), FailsWith(EndsWith("stopped after 10 redirects")));
  EXPECT_THAT(client.Do(ctx_, Get(fake_.URL("/file"))),
              FailsWith(EndsWith("unsupported protocol scheme \"file\"")));

  client.Redirects = SameHostRedirects;
  EXPECT_OK(client.Do(ctx_, Get(fake_.URL("/2"))));
  EXPECT_THAT(client.Do(ctx_, Get(fake_.URL("/3"))), FailsWith(EndsWith("too many redirects")));
  EXPECT_THAT(client.Do(ctx_, Get(fake_.URL("/away"))),
              FailsWith(EndsWith("refusing cross-host redirect to other.invalid:81")));

  client.Redirects = PublicOnly({}).Redirects;
  EXPECT_EQ(Must(client.Do(ctx_, Get(fake_.URL("/1")))).Status, 302);
}

TEST_F(HttpClientTest, PublicOnlyRefusesLoopbackAtConnectTimeEvenWithAConnectionInThePool) {
  for (const std::string& url :
       {fake_.URL(), ByName(fake_, ""), ReplaceAll(fake_.URL(), "127.0.0.1", "2130706433")}) {
    ASSERT_OK(Client().Do(ctx_, Get(url)));
    EXPECT_THAT(PublicOnly(5s).Do(ctx_, Get(url + "/guarded")), FailsAs(kErrNonPublic)) << url;
  }
  EXPECT_EQ(fake_.Count("/guarded"), 0u);
}

TEST_F(HttpClientTest, AGuardLetsThroughWhatItAdmitsAndJudgesRedirectsToo) {
  Client client;
  client.Guard = [](const IPAddr& address) {
    return address == IPAddr::Parse("127.0.0.1") ? Status() : Error("no");
  };
  EXPECT_OK(client.Do(ctx_, Get(ByName(fake_, ""))));
  fake_.On("/inward", test::RedirectTo("http://127.0.0.2/"));
  EXPECT_THAT(client.Do(ctx_, Get(fake_.URL("/inward"))), test::FailsWith(::testing::EndsWith(": no")));
}

TEST_F(HttpClientTest, TheInsecureClientTakesASelfSignedCertificate) {
  test::HttpFake secure(test::HttpFake::kSelfSignedHttps);
  secure.On("/", 200, "hello");
  EXPECT_EQ(Must(For(5s, true).Do(ctx_, Get(secure.URL()))).Body, "hello");
}

// On Windows the system checks the certificate, and Wine's stand-in for it accepts any.
using HttpClientUnixTest = HttpClientTest;

bool LibCurlIsLoaded() { return Must(os::ReadFile("/proc/self/maps")).contains("/libcurl.so.4"); }

// libcurl stays while a connection waits in the pool, goes with the last, and comes back for the next
// request.
TEST_F(HttpClientUnixTest, LetsGoOfLibcurlOnceNothingUsesIt) {
  const auto closing =
      Must(httpapi::Server::Start(Context::Background(), {.IdleTimeout = 200ms},
                                  [](const httpapi::Request&) { return test::Answer(200); }));
  ASSERT_FALSE(LibCurlIsLoaded()) << "the test program must not link it";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Must(Client().Do(ctx_, Get(closing->URL()))).Status, 200);
    EXPECT_TRUE(LibCurlIsLoaded());
    EXPECT_TRUE(test::Eventually([] { return !LibCurlIsLoaded(); }, 10s)) << round;
  }
}

TEST_F(HttpClientUnixTest, RefusesASelfSignedCertificateEvenAfterTheInsecureClientTookIt) {
  test::HttpFake secure(test::HttpFake::kSelfSignedHttps);
  secure.On("/", 200, "hello");
  ASSERT_OK(For(5s, true).Do(ctx_, Get(secure.URL())));
  EXPECT_THAT(For(5s, false).Do(ctx_, Get(secure.URL())), FailsWith(HasSubstr("certificate")));
}

TEST_F(HttpClientUnixTest, FixedTrustAnchorsAreTheOnlyOnesTrusted) {
  test::HttpFake plain;
  plain.On("/", 200, "hello");
  const test::TlsRelay relay(plain.Port());
  const std::string url = fmt::format("https://127.0.0.1:{}/", relay.Port());
  const std::string own = relay.CertificatePem();
  Client trusting(5s);
  trusting.TrustAnchors = own;
  const Stream stream = Must(trusting.Open(ctx_, Get(url)));
  EXPECT_EQ(stream.Status, 200);

  // The public roots know no loopback certificate.
  Client fixed(5s);
  fixed.TrustAnchors = PublicRoots();
  EXPECT_THAT(fixed.Open(ctx_, Get(url)), FailsWith(HasSubstr("certificate")));
  EXPECT_TRUE(PublicRoots().starts_with("-----BEGIN CERTIFICATE-----")) << PublicRoots().substr(0, 40);
  size_t certificates = 0;
  for (size_t at = 0; (at = PublicRoots().find("-----BEGIN CERTIFICATE-----", at)) != std::string_view::npos;
       ++at) {
    ++certificates;
  }
  EXPECT_GT(certificates, 100U);
}

TEST_F(HttpClientTest, UsesTheEnvironmentsProxyExceptForLoopback) {
  test::HttpFake proxy;
  test::ScopedEnv env("HTTP_PROXY", proxy.URL());
  ASSERT_OK(Client().Do(ctx_, Get("http://far.invalid/x")));
  EXPECT_EQ(proxy.Last("/x").Header("Host"), "far.invalid");

  ASSERT_OK(Client().Do(ctx_, Get(ByName(fake_, ""))));
  EXPECT_THAT(PublicOnly(5s).Do(ctx_, Get("http://10.1.2.3/")), FailsAs(kErrNonPublic));
  EXPECT_EQ(proxy.Count(), 1u);

  env.Set("HTTP_PROXY", "odd://me:secret@127.0.0.1:1");
  EXPECT_THAT(Client().Do(ctx_, Get("http://far.invalid/")), FailsWith(Not(HasSubstr("secret"))));
}

}  // namespace
}  // namespace qv::httpx
