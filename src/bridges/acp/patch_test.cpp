/*
 * Checks the patch reader, the plan reader and the gateway client through the values and messages
 * they return. The patch and plan tests are text in, values out. Each gateway test starts its own
 * HTTP fake, registers an answer for a route and then calls the client; where a route is
 * registered again, the calls after it expect the new answer, so the order of the statements
 * matters.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridges/acp/gateway.h"
#include "bridges/acp/turn.h"
#include "support/http_fake.h"

namespace qv::bridges::acp {
namespace {

using ::testing::ElementsAre;

// A raw literal, so that escapes such as `\303` reach the parser as git writes them. The trailing
// tab after "my notes.txt" and the trailing blank in "-- " are part of the data: without that
// blank, both signature lines would count as removals and a.txt would show -4 in place of -2.
constexpr std::string_view kTwoCommits = R"(From 1 Mon Sep 17 00:00:00 2001
Subject: [PATCH 1/2] one

---
diff --git a/a.txt b/a.txt
--- a/a.txt
+++ b/a.txt
@@ -1 +1,2 @@
-old
+new
+more
-- 
2.39.2

From 2 Mon Sep 17 00:00:00 2001
Subject: [PATCH 2/2] two

---
diff --git a/my notes.txt b/my notes.txt
new file mode 100644
--- /dev/null
+++ b/my notes.txt	
@@ -0,0 +1 @@
+x
diff --git "a/caf\303\251 \"q\".txt" "b/caf\303\251 \"q\".txt"
--- "a/caf\303\251 \"q\".txt"
+++ "b/caf\303\251 \"q\".txt"
@@ -1 +1 @@
-a
+b
diff --git a/old name.txt b/new name.txt
similarity index 90%
rename from old name.txt
rename to new name.txt
diff --git a/a.txt b/a.txt
--- a/a.txt
+++ b/a.txt
@@ -1 +1 @@
-new
+newer
-- 
2.39.2
)";

TEST(AcpPatchTest, NamesEveryFileThePatchChangesOnceAndSumsItsLines) {
  // a.txt is changed by both commits yet listed once, at its first place. The last name can come
  // only from "rename to", as its diff line is ambiguous.
  EXPECT_THAT(TouchedFiles(kTwoCommits),
              ElementsAre("a.txt", "my notes.txt", "caf\xc3\xa9 \"q\".txt", "new name.txt"));
  // For a.txt, +2 -1 and +1 -1 add up; the rename has no hunk and stays at zero.
  EXPECT_EQ(Diffstat(kTwoCommits),
            "+3 -2  a.txt\n+1 -0  my notes.txt\n+1 -1  caf\xc3\xa9 \"q\".txt\n+0 -0  new name.txt\n");
  EXPECT_THAT(TouchedFiles("no diff here\n"), ElementsAre());
  // The slash, the colon and the two-byte "é" each become one underscore.
  EXPECT_EQ(SafeName("AB/1:x\xc3\xa9"), "AB_1_x_");
  EXPECT_EQ(SafeName(""), "patch");
}

TEST(AcpPlanTest, EntriesFromTheListOrTheTitle) {
  const auto entries = PlanEntries("# Export\n\n1. Read\n2) Write\n- Test\nprose\n");
  // Both numbering styles and the dash make entries; the heading and the prose line do not.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].Content, "Write");
  EXPECT_EQ(PlanEntries("## Just a title\nsome words").at(0).Content, "Just a title");
  // Even an empty plan has to yield one entry.
  EXPECT_EQ(PlanEntries("").at(0).Content, "Review the plan on Quorvantelisk");
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "- step\n";
  // Forty items are held to 30, and below a text of 600 characters to 500 plus an ellipsis.
  EXPECT_EQ(PlanEntries(forty).size(), 30u);
  EXPECT_EQ(PlanEntries("- " + std::string(600, 'x')).at(0).Content, std::string(500, 'x') + "…");
}

TEST(AcpGatewayTest, ErrorsAreTypedRedactedAndBounded) {
  test::HttpFake gateway;
  // The added slash exercises the trimming in the constructor; a doubled slash would miss the
  // registered route.
  const GatewayClient client(gateway.URL() + "/", "tok-1234");
  const Context ctx = Context::Background();
  gateway.On("POST /api/kelm/a2a", 401, R"({"error": "tok-1234 is revoked"})");
  auto failed = client.Call(ctx, "tasks/list", json::Object{});
  EXPECT_EQ(failed.error().Message(), "HTTP 401: [redacted] is revoked");
  EXPECT_EQ(failed.error().As<HttpStatusError>()->Status, 401);
  gateway.On("POST /api/kelm/a2a", 400, json::Encode(json::Object{{"error", std::string(600, 'e')}}));
  // Cut from 600 to 500 characters, here without an ellipsis.
  EXPECT_EQ(client.Call(ctx, "tasks/list", json::Object{}).error().Message(),
            "HTTP 400: " + std::string(500, 'e'));
  gateway.On("POST /api/kelm/a2a", 200, "<html>");
  EXPECT_EQ(client.Call(ctx, "tasks/list", json::Object{}).error().Message(),
            "Quorvantelisk at " + client.Host() + " answered with something that is not JSON-RPC");
  // A valid JSON-RPC result, but not an event stream, so Stream has no gateway error to pass on
  // and gives its own.
  gateway.On("POST /api/kelm/a2a", 200, R"({"result": {"id": "t"}})");
  EXPECT_EQ(client.Stream(ctx, "tasks/subscribe", json::Object{}).error().Message(),
            "Quorvantelisk at " + client.Host() + " did not open a stream");
  EXPECT_EQ(gateway.Last().Header("Accept"), "text/event-stream");
  EXPECT_TRUE(GatewayClient(test::UnreachableURL(), "x")
                  .Call(ctx, "tasks/list", json::Object{})
                  .error()
                  .As<Unreachable>());
}

TEST(AcpGatewayTest, ReadsEventsAcrossDataLinesAndSkipsTheRest) {
  test::HttpFake gateway;
  // The first event is split over two data lines, one with a blank after the colon and one
  // without. The newline that joins them falls between JSON tokens, so the text still parses. The
  // last piece lacks its closing blank line.
  gateway.On("POST /api/kelm/a2a",
             test::InPieces(
                 {": comment\nevent: message\ndata: {\"result\":\n", "data:{\"kind\":\"task\"}}\n\n\n\n",
                  "data: {\"error\": {\"code\": 5, \"message\": \"boom tok-1234\"}}\n\n", "data: {\"resu"},
                 test::Then::kEnd, "text/event-stream; charset=utf-8"));
  const GatewayClient client(gateway.URL(), "tok-1234");
  auto stream = client.Stream(Context::Background(), "message/stream", json::Object{}).value();
  EXPECT_EQ(json::Parse(stream->Next().value().Text).value(), json::Value(json::Object{{"kind", "task"}}));
  // An error inside an event does not end the stream: Next is called once more after it.
  const auto failed = stream->Next();
  EXPECT_EQ(failed.error().Message(), "boom [redacted]");
  EXPECT_EQ(failed.error().As<RpcError>()->Code, 5);
  EXPECT_TRUE(stream->Next().error().Is(kErrEndOfStream));
}

TEST(AcpGatewayTest, APatchComesOnlyFromTheInstanceAndWithinItsLimit) {
  test::HttpFake gateway;
  // The body is exactly 1 MiB, 1,048,576 bytes, so the limits below fall right on and one byte
  // under its size.
  gateway.On("GET /patches/{name}", 200, std::string(1 << 20, 'p'), {{"Content-Type", "text/plain"}});
  const GatewayClient client(gateway.URL(), "tok-1234");
  const Context ctx = Context::Background();
  EXPECT_EQ(client.Download(ctx, gateway.URL("/patches/a?x=1"), 1 << 20).value().size(), size_t{1} << 20);
  EXPECT_EQ(gateway.Last().Target, "/patches/a?x=1");
  // The foreign host and the query are dropped; the fake itself must receive the request.
  EXPECT_EQ(client.Download(ctx, "https://elsewhere.example/patches/b?x=1", 1 << 20).value().size(),
            size_t{1} << 20);
  EXPECT_EQ(gateway.Last().Target, "/patches/b");
  // The limit is 1,048,575 bytes, which whole-number division by 1,048,576 shows as 0 MiB.
  EXPECT_EQ(client.Download(ctx, "/patches/c", (1 << 20) - 1).error().Message(),
            "the patch is larger than 0 MiB");
  gateway.On("GET /patches/moved", test::RedirectTo("https://elsewhere.example/x"));
  // The redirect comes back as a plain status error, with no message in its body to add.
  EXPECT_EQ(client.Download(ctx, "/patches/moved", 1 << 20).error().Message(), "HTTP 302");
  EXPECT_EQ(GatewayClient("", "t").Download(ctx, "/patches/x", 10).error().Message(),
            "no instance configured");
}

}  // namespace
}  // namespace qv::bridges::acp
