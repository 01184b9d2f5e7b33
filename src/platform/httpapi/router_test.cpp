/*
 * Runs the router and the middleware around it through a test client. The router tests cover which
 * pattern wins, redirects and refused patterns, and the access tests compare a token fixed when
 * the router is made with one read at each request. The last tests wrap a router in Recovery and
 * RequestLog, then check both the answer a client gets and the lines left in the log, which differ
 * on purpose in how much they tell.
 */
#include "platform/httpapi/router.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/guarded.h"
#include "platform/db/errors.h"
#include "platform/db/outage_watch.h"
#include "platform/httpapi/middleware.h"
#include "support/api_client.h"
#include "support/log_capture.h"
#include "support/matchers.h"

namespace qv::httpapi {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Answers with its label and the path's values.
Handler Echo(std::string label) {
  return [label](const Request& request) {
    std::string text = label;
    for (const auto& [name, value] : request.PathValues) text += fmt::format(" {}={}", name, value);
    return WriteBytes(200, "text/plain", text);
  };
}

TEST(RouterTest, TheMostSpecificPatternWins) {
  Router router;
  // The patterns go in without regard to how specific they are, so position alone cannot explain
  // the winners below.
  for (const char* pattern :
       {"GET /a/{rest...}", "/a/{x}", "GET /a/{x}", "GET /a/stats", "GET /a/{x}/log", "GET /b/{key}"}) {
    router.Handle(pattern, Access::kOpen, Echo(pattern));
  }
  const test::ApiClient api(router);
  // "%61" is an "a": segments are compared after decoding, and a literal one beats {x}.
  EXPECT_EQ(api.Get("/a/st%61ts").Body, "GET /a/stats");
  // The escaped slash does not split the segment, so {x} takes all of "../b+c". A plus sign in a
  // path stays a plus sign.
  EXPECT_EQ(api.Get("/a/%2E%2E%2Fb+c").Body, "GET /a/{x} x=../b+c");
  // The patterns for GET drop out by method, which leaves the one that names no method, though
  // "GET /a/stats" fits the path better.
  EXPECT_EQ(api.Put("/a/stats").Body, "/a/{x} x=stats");
  EXPECT_EQ(api.Get("/a/1/log").Body, "GET /a/{x}/log x=1");
  // Three segments, the last of them not "log", so only the rest pattern fits; it joins what it
  // took with slashes.
  EXPECT_EQ(api.Get("/a/env:prod/KEY").Body, "GET /a/{rest...} rest=env:prod/KEY");
  // After the slash comes an empty segment, which {rest...} accepts and {x} does not.
  EXPECT_EQ(api.Get("/a/").Body, "GET /a/{rest...} rest=");
  // A GET route serves HEAD as well.
  EXPECT_EQ(api.Call("HEAD", "/b/1").Status, 200);
  for (const char* path : {"/b/", "/b", "/b/1/", "/"}) EXPECT_EQ(api.Get(path).Status, 404) << path;
  // This path has a route, but only for GET. The answer shows the decoded path without its query,
  // and the JSON writer escapes the "<".
  EXPECT_EQ(api.Put("/b/%3C?q").Body, R"({"error":"endpoint not found","path":"/b/\u003c"})"
                                      "\n");
}

TEST(RouterTest, RedirectsToTheCleanPath) {
  // A router without routes is enough, as the redirect is decided before the lookup.
  const test::ApiClient api{Router()};
  // A ".." at the root has nothing to remove and vanishes. A Location that began with two slashes
  // would name another host, so they must shrink to one.
  for (const auto& [path, clean] :
       {std::pair("//a/./b/../c/?q=1", "/a/c/?q=1"), {"/../x", "/x"}, {"//evil.example", "/evil.example"}}) {
    const test::ApiResponse response = api.Get(path);
    EXPECT_EQ(response.Status, 301);
    EXPECT_EQ(response.Headers.Get("Location"), clean);
  }
}

TEST(RouterTest, RefusesRepeatedAndMalformedPatterns) {
  Router router;
  router.Handle("GET /a/{x}", Access::kOpen, Echo(""));
  // The first differs from the route above only in its wildcard's name, so it matches the same
  // requests. The others lack the leading slash, have segments after a rest wildcard, mix text
  // with a wildcard in one segment, or hold an empty segment.
  for (const char* pattern : {"GET /a/{y}", "GET a", "/a/{x...}/b", "/a{x}", "/a//b"}) {
    EXPECT_THROW(router.Handle(pattern, Access::kOpen, Echo("")), std::invalid_argument) << pattern;
  }
}

// Serves one route for each access level, "/0" to "/4" in the order of the enum, so that a row of
// five statuses shows how the levels judge one token. The routers' callbacks point into the
// fixture, so clients must not be used after it is gone.
class AccessTest : public ::testing::Test {
 protected:
  // Stores the token before it makes the router, because the constructor reads it at once for the
  // levels that ignore later changes.
  test::ApiClient Serve(std::string token) {
    *token_.Lock() = std::move(token);
    Router router([this] { return token_.Copy(); });
    int index = 0;
    for (Access access :
         {Access::kOpen, Access::kToken, Access::kStrict, Access::kLiveToken, Access::kLiveStrict}) {
      router.Handle(fmt::format("/{}", index++), access, [this](const Request&) {
        ++served_;
        return Response();
      });
    }
    return test::ApiClient(router);
  }

  static std::string Statuses(const test::ApiClient& api) {
    std::string statuses;
    for (int index = 0; index < 5; ++index) {
      // The space follows each status, so the expected strings end in one too.
      statuses += fmt::format("{} ", api.Post(fmt::format("/{}", index)).Status);
    }
    return statuses;
  }

  Guarded<std::string> token_;
  std::atomic<int> served_ = 0;
};

TEST_F(AccessTest, WithoutATokenOnlyTheStrictLevelsRefuse) {
  const test::ApiClient api = Serve("");
  // With no token configured, kToken and kLiveToken let any caller in, whatever it sends, while
  // the strict levels at "/2" and "/4" answer 403 rather than 401.
  EXPECT_EQ(Statuses(api.WithToken("any")), "200 200 403 200 403 ");
  const test::ApiResponse refused = api.Post("/2");
  EXPECT_EQ(refused.Refusal(), "403 this lane needs INTERNAL_API_TOKEN configured for both tiers");
  EXPECT_EQ(refused.Body.size(), 156u);
}

TEST_F(AccessTest, AWrongTokenNeverReachesTheHandler) {
  const test::ApiClient api = Serve("token");
  // Empty, different in case, different in the last letter at equal length, and right but for one
  // letter too many.
  for (const char* wrong : {"", "Token", "tokem", "token2"}) {
    EXPECT_EQ(Statuses(api.WithToken(wrong)), "200 401 401 401 401 ");
  }
  // Four rounds, and in each only the open route got as far as its handler.
  EXPECT_EQ(served_, 4);
  const test::ApiResponse refused = api.Post("/1");
  EXPECT_EQ(refused.Body, "missing or invalid X-Internal-Token\n");
  EXPECT_EQ(refused.Headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Statuses(api.WithToken("token")), "200 200 200 200 200 ");
}

TEST_F(AccessTest, AChangedTokenReachesOnlyTheLiveLevels) {
  const test::ApiClient api = Serve("old");
  *token_.Lock() = "new";
  // "/1" and "/2" compare with the copy taken when the router was made, "/3" and "/4" with what
  // the callback returns now.
  EXPECT_EQ(Statuses(api.WithToken("old")), "200 200 200 401 401 ");
  EXPECT_EQ(Statuses(api.WithToken("new")), "200 401 401 200 200 ");
}

TEST(MiddlewareTest, ACrashIsLoggedAndAnsweredAndTheRestIsLoggedAtDebug) {
  Router router;
  router.Handle("/crash", Access::kOpen, [](const Request&) -> Reply { throw std::runtime_error("boom"); });
  router.Handle("/midway", Access::kOpen, [](const Request&) {
    return Response{.Stream = [](const Context&, BodyWriter& out) -> Status {
      TRY(out.Write("part "));
      throw std::runtime_error("bang");
    }};
  });
  const test::LogCapture log;
  // Recovery is the outer layer, so an exception from a handler passes through RequestLog on its
  // way to it.
  const test::ApiClient api(Recovery(log.Logger(), RequestLog(log.Logger(), router)));

  EXPECT_EQ(api.Get("/crash").Refusal(), "500 internal error");
  // The status and "part " had been written when the stream threw, so the 200 stands and the error
  // text can only follow.
  EXPECT_EQ(api.Get("/midway").Refusal(), "200 part internal error");
  EXPECT_THAT(log.Text(),
              ::testing::ContainsRegex("level=ERROR msg=panic path=/crash recover=.*boom.* stack="));
  EXPECT_THAT(log.Text(), HasSubstr("path=/midway recover="));
  // Must come before the next request, which ends normally and does leave such a line.
  EXPECT_FALSE(log.Contains("msg=http"));

  api.Get("/none?secret");
  // The status follows the path directly, so the query has not been logged with it.
  EXPECT_THAT(log.Text(), HasSubstr("level=DEBUG msg=http method=GET path=/none status=404 ms="));
}

// The kind marks a lost link. The text names a port, a user and a database, which must reach the
// log but no answer.
Error Outage() {
  return Error("connection to server at \"127.0.0.1\", port 5999 failed: Connection refused")
      .WithKind(db::kErrLink)
      .Wrap("failed to connect to `user=qv_owner database=qv_data`");
}

TEST(RequestLogTest, ADatabaseOutageIsAnsweredWithoutItsDetailsWhateverTheHandlerWrote) {
  const std::string words = Outage().Message();
  const struct {
    Response Answer;
    std::string_view Status, Body, ContentType;
  } cases[] = {
      {PlainError(500, words), "503", "database unavailable\n", "text/plain; charset=utf-8"},
      {WriteJSON(200, json::Object{{"sources", json::Array{}}, {"error", words}}), "503",
       "{\"error\":\"database unavailable\"}\n", "application/json"},
      {WriteJSON(500, json::Object{{"detail", words}}), "503", "{\"detail\":\"database unavailable\"}\n",
       "application/json"},
      {WriteJSON(503, json::Object{{"detail", "database unavailable: " + words}}), "503",
       "{\"detail\":\"database unavailable\"}\n", "application/json"},
      // A handler that said so itself keeps its own answer.
      {WriteJSON(503, json::Object{{"ready", false}, {"error", "database unavailable"}}), "503",
       "{\"error\":\"database unavailable\",\"ready\":false}\n", "application/json"},
      {WriteJSON(200,
                 json::Object{{"checks", json::Array{json::Object{{"detail", "database unavailable"}}}}}),
       "200", "{\"checks\":[{\"detail\":\"database unavailable\"}]}\n", "application/json"},
      // Empty lists or a refusal of another kind are no answer when the database could not be asked.
      {WriteJSON(200, json::Object{{"skills", json::Array{}}}), "503",
       "{\"detail\":\"database unavailable\"}\n", "application/json"},
      {WriteJSON(404, json::Object{{"error", "task not found"}}), "503",
       "{\"error\":\"database unavailable\"}\n", "application/json"},
  };
  for (const auto& [answer, status, body, type] : cases) {
    Router router;
    // Holding the answer by reference is enough, as `cases` outlives the router of each round.
    router.Handle("GET /own", Access::kOpen, [&answer](const Request&) -> Reply {
      // What the database layer does where it meets the outage.
      db::NoteOutage(Outage());
      return answer;
    });
    const test::LogCapture log;
    const test::ApiResponse got = test::ApiClient(RequestLog(log.Logger(), router)).Get("/own");
    SCOPED_TRACE(answer.Body);
    EXPECT_EQ(std::to_string(got.Status), status);
    EXPECT_EQ(got.Body, body);
    EXPECT_EQ(got.Headers.Get("Content-Type"), type);
    EXPECT_THAT(log.Text(), HasSubstr("level=WARN msg=\"database unavailable\" method=GET path=/own"));
    EXPECT_THAT(log.Text(), HasSubstr("user=qv_owner database=qv_data"));
  }

  Router router;
  // Here the handler notes nothing and returns the outage as its own error, which must end in the
  // same 503.
  router.Handle("GET /tasks", Access::kOpen, [](const Request&) -> Reply { return Outage(); });
  router.Handle("GET /survived", Access::kOpen, [](const Request&) -> Reply {
    db::OutageWatch watch;
    db::NoteOutage(Outage());
    watch.Survived();  // As a backup that had all it needed before the database went away.
    return WriteJSON(200, json::Object{{"path", "a.zip"}});
  });
  router.Handle("GET /quiet", Access::kOpen, [](const Request&) -> Reply {
    // An error with a code from the database server proves that the server was reached, so it does
    // not count as an outage and the 200 stands.
    db::NoteOutage(Error("no such table").WithDetail(db::ServerError{.Code = "42P01"}));
    return WriteJSON(200, json::Object{{"ok", true}});
  });
  const test::LogCapture log;
  const test::ApiClient api(RequestLog(log.Logger(), router));
  EXPECT_EQ(api.Get("/tasks").Refusal(), "503 database unavailable");
  EXPECT_EQ(api.Get("/quiet").Refusal(), "200 {\"ok\":true}");
  EXPECT_EQ(api.Get("/survived").Refusal(), "200 {\"path\":\"a.zip\"}");
  EXPECT_THAT(log.Text(), Not(HasSubstr("msg=\"database unavailable\" method=GET path=/quiet")));
}

}  // namespace
}  // namespace qv::httpapi
