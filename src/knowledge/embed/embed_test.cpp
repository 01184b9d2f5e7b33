/*
 * Runs the sidecar client, the Query helper and the disabled embedder against HTTP fakes. The
 * SidecarTest fixture scripts raw answers on an HttpFake and captures the log, while tests that
 * count requests or need vectors that depend on the text build an EmbeddingFake of their own.
 * Failures are asserted as empty vectors in the texts' positions, since the embedder reports no
 * error to its caller.
 */
#include "knowledge/embed/embed.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "knowledge/embed/testing.h"
#include "support/http_fake.h"
#include "support/log_capture.h"

namespace qv::embed {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Makes an answer with one vector for each size, filled with 0.5 because a vector of zeros would
// be refused. `extra` is raw JSON spliced in behind the opening brace: "dim":1024 gives
// {"dim":1024,"vectors":[...]}.
std::string VectorsAnswer(const std::vector<size_t>& sizes, std::string_view extra = "") {
  json::Array vectors;
  for (const size_t size : sizes) vectors.emplace_back(std::vector<float>(size, 0.5F));
  std::string body = json::Encode(json::Object{{"vectors", vectors}});
  if (!extra.empty()) body.insert(1, std::string(extra) + ",");
  return body;
}

class SidecarTest : public ::testing::Test {
 protected:
  std::vector<Vector> Batch(std::vector<std::string> texts) { return sidecar_.EmbedBatch(ctx_, texts); }

  Context ctx_ = Context::Background();
  test::LogCapture log_;
  test::HttpFake service_;
  // Declared last, since its initialiser reads service_ and log_ and members are built in the
  // order of declaration.
  Sidecar sidecar_{service_.URL("/"), log_.Logger()};
};

// Three texts meet two vectors: the first has the right width, the second is one number short, and
// the third is missing. Each bad position is empty without shifting the others.
TEST_F(SidecarTest, SendsOneRequestWithTheIdentityAndKeepsVectorsByPosition) {
  service_.On("POST /internal/embed", 200, VectorsAnswer({768, 767}));

  const std::vector<Vector> vectors = Batch({"a", "b", "c"});

  EXPECT_THAT(vectors, ElementsAre(SizeIs(768), IsEmpty(), IsEmpty()));
  const test::RecordedRequest request = service_.Last();
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  // Compared as parsed values, so the spacing of the body does not matter.
  EXPECT_EQ(request.JSON(), json::Parse(R"({"texts":["a","b","c"],"model":"BAAI/bge-base-en-v1.5",
                                           "version":"v1.5","dimension":768})")
                                .value());
}

// Each refused answer carries a good vector of 768 numbers, so the identity alone can empty the
// result.
TEST_F(SidecarTest, RefusesAnswersOfAnotherModelWithoutALogLine) {
  for (const std::string_view identity : {R"("identity":{"model":"other","version":"v1.5","dimension":768})",
                                          R"("dim":1024)", R"("model":"other")", R"("version":"v2")"}) {
    service_.On("POST /internal/embed", 200, VectorsAnswer({768}, identity));
    EXPECT_THAT(Batch({"a"}), ElementsAre(IsEmpty())) << identity;
  }
  service_.On("POST /internal/embed", 200,
              VectorsAnswer(
                  {768}, R"("identity":{"model":"BAAI/bge-base-en-v1.5","version":"v1.5","dimension":768})"));
  EXPECT_THAT(Batch({"a"}), ElementsAre(SizeIs(768)));
  // The capture spans the whole test, so this covers the four refusals as well as the accepted
  // answer.
  EXPECT_FALSE(log_.Contains("lexical fallback"));
}

// The width is right here, which leaves the zeros as the reason for refusal.
TEST_F(SidecarTest, AVectorOfZerosIsNoVector) {
  json::Array vectors{json::Value(std::vector<float>(768, 0.0F))};
  service_.On("POST /internal/embed", 200, json::Encode(json::Object{{"vectors", vectors}}));
  EXPECT_THAT(Batch({"a"}), ElementsAre(IsEmpty()));
}

// Takes three failures in turn: a status other than 200, a 200 whose body does not parse, and a
// service that cannot be reached. Each has its own log line, and the result still has one entry
// per text.
TEST_F(SidecarTest, FailuresGiveEmptyVectorsAndADebugLine) {
  service_.On("POST /internal/embed", 503);
  EXPECT_THAT(Batch({"a", "b"}), ElementsAre(IsEmpty(), IsEmpty()));
  EXPECT_TRUE(log_.Contains("embed sidecar error — lexical fallback"));
  EXPECT_TRUE(log_.Contains("status=503"));

  service_.On("POST /internal/embed", 200, "not json");
  EXPECT_THAT(Batch({"a"}), ElementsAre(IsEmpty()));
  EXPECT_TRUE(log_.Contains("embed sidecar answer unreadable — lexical fallback"));

  Sidecar unreachable(test::UnreachableURL(), log_.Logger());
  EXPECT_THAT(unreachable.EmbedBatch(ctx_, std::vector<std::string>{"a"}), ElementsAre(IsEmpty()));
  EXPECT_TRUE(log_.Contains("embed sidecar unreachable — lexical fallback"));
}

TEST_F(SidecarTest, CutsLongTextsBeforeACharacterThatCrossesTheLimit) {
  test::EmbeddingFake service;
  Sidecar sidecar(service.URL(), log_.Logger());
  // The two bytes of "é" stand at offsets 7999 and 8000, so a cut between them would leave half a
  // character.
  const std::string text = std::string(7999, 'a') + "é" + std::string(1999, 'b');

  EXPECT_THAT(sidecar.Embed(ctx_, text), SizeIs(768));
  // Differs from the first text only behind the cut, so both have the same cache key, and the
  // service sees one text in all.
  EXPECT_THAT(sidecar.Embed(ctx_, std::string(7999, 'a') + "é-different tail"), SizeIs(768));

  EXPECT_THAT(service.Texts(), ElementsAre(std::string(7999, 'a')));
}

// The same with the cache's memory taken at once and grown as it fills: a text's vector stays its own when
// another takes the place of the one evicted.
TEST_F(SidecarTest, CachesSingleTextsAndEvictsTheLeastRecentlyUsed) {
  for (const bool reserved : {false, true}) {
    SCOPED_TRACE(reserved ? "reserved" : "grown");
    test::EmbeddingFake service;
    Sidecar sidecar(service.URL(), log_.Logger());
    if (reserved) sidecar.ReserveCache();
    // Blank text returns before the cache or the service is asked.
    EXPECT_THAT(sidecar.Embed(ctx_, "   "), IsEmpty());
    EXPECT_EQ(service.Requests(), 0U);

    Vector first = sidecar.Embed(ctx_, "text 0");
    // Overwrites the caller's copy; the hit below would show the nines if the cache shared its
    // memory with it.
    first.assign(first.size(), 9.0F);
    // With "text 0" this makes 500 distinct texts and as many requests, which fills the cache.
    for (int i = 1; i < 500; ++i) sidecar.Embed(ctx_, fmt::format("text {}", i));
    EXPECT_EQ(sidecar.Embed(ctx_, "text 0"), test::WordVector("text 0"));  // A hit, and the newest now.
    EXPECT_EQ(service.Requests(), 500U);

    sidecar.Embed(ctx_, "text 500");  // Evicts "text 1".
    // Still a hit, because its use above made it newer than "text 1"; the count stays at 501.
    sidecar.Embed(ctx_, "text 0");
    EXPECT_EQ(service.Requests(), 501U);
    sidecar.Embed(ctx_, "text 1");  // Evicts "text 2".
    EXPECT_EQ(service.Requests(), 502U);
    // The two texts that took over evicted entries, and two that were never evicted, must each
    // return their own vector.
    for (const std::string text : {"text 500", "text 1", "text 3", "text 499"}) {
      EXPECT_EQ(sidecar.Embed(ctx_, text), test::WordVector(text)) << text;
    }
    EXPECT_EQ(service.Requests(), 502U);
  }
}

// An empty result is not inserted, so the second call sends a second request instead of repeating
// the failure.
TEST_F(SidecarTest, FailuresAreNotCached) {
  test::EmbeddingFake service;
  Sidecar sidecar(service.URL(), log_.Logger());
  service.Fail(500);
  EXPECT_THAT(sidecar.Embed(ctx_, "query"), IsEmpty());
  service.Fail(200);
  EXPECT_THAT(sidecar.Embed(ctx_, "query"), SizeIs(768));
  EXPECT_EQ(service.Requests(), 2U);
}

TEST(QueryTest, ReportsHowTheVectorCame) {
  const Context ctx = Context::Background();
  test::EmbeddingFake service;
  const std::shared_ptr<Embedder> sidecar = New(service.URL(), {});
  // The service fails from the start, so the blank query's "not_requested" cannot come from an
  // answer.
  service.Fail(503);
  EXPECT_EQ(Query(ctx, sidecar.get(), " \n").Status, "not_requested");
  EXPECT_EQ(Query(ctx, sidecar.get(), "query").Status, "unavailable");
  // The temporary embedder lives until the full expression ends, so the raw pointer holds during
  // the call.
  EXPECT_EQ(Query(ctx, New("  ", {}).get(), "query").Status, "disabled");
  EXPECT_EQ(Query(ctx, nullptr, "query").Status, "disabled");
  service.Fail(200);
  const QueryVector found = Query(ctx, sidecar.get(), "query");
  // The same text failed above, so "ok" also shows that the failure left nothing behind.
  EXPECT_EQ(found.Status, "ok");
  EXPECT_EQ(found.Values, test::WordVector("query"));
}

// One empty entry per text lets callers index the result as they would a real embedder's.
TEST(DisabledTest, AnswersEmptyEntriesForEveryText) {
  Disabled disabled;
  EXPECT_THAT(disabled.EmbedBatch(Context::Background(), std::vector<std::string>{"a", "b"}),
              ElementsAre(IsEmpty(), IsEmpty()));
  EXPECT_FALSE(disabled.Identity().Valid());
  EXPECT_TRUE(DefaultIdentity().Valid());
}

}  // namespace
}  // namespace qv::embed
