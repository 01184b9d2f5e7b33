#include "platform/httpapi/event_stream.h"

#include <stdexcept>
#include <string>

#include "base/sync.h"
#include "platform/httpapi/server.h"
#include "support/api_client.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/matchers.h"

namespace qv::httpapi {
namespace {

using test::IsOkAnd;

class StreamSSETest : public ::testing::Test {
 protected:
  test::ApiClient Serve(EventProducer produce) {
    return test::ApiClient([produce](const Request&) { return StreamSSE(produce, 1); }, "", ctx_);
  }

  static void ExpectNext(httpx::Stream& stream, const std::string& text) {
    EXPECT_THAT(httpx::ReadUpTo(stream, text.size()), IsOkAnd(text));
  }

  test::FakeClock clock_;
  Context ctx_ = Context::Background(clock_);
  Event proceed_;
  Event finished_;
};

TEST_F(StreamSSETest, NumbersTheFramesAndEndsWithTheProducer) {
  const test::ApiResponse response = Serve([](const Context&, const EmitEvent& emit) {
                                       emit({{"type", "text"}, {"text", "<\n"}});
                                       emit({{"type", "done"}});
                                     }).Get("/");
  EXPECT_EQ(
      response.Body,
      "id: 1\ndata: {\"text\":\"\\u003c\\n\",\"type\":\"text\"}\n\nid: 2\ndata: {\"type\":\"done\"}\n\n");
  EXPECT_EQ(response.Events().size(), 2u);
  EXPECT_EQ(response.Headers.Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(response.Headers.Get("Cache-Control"), "no-cache, no-transform");
}

TEST_F(StreamSSETest, ACrashingProducerEndsItsStream) {
  const test::LogCapture log;
  const auto server = test::Must(Server::Start(ctx_, {.Log = log.Logger()}, [](const Request&) {
    return StreamSSE([](const Context&, const EmitEvent&) { throw std::runtime_error("boom"); });
  }));
  EXPECT_EQ(test::ApiClient(server->URL()).Get("/").Refusal(), "200 ");
  ASSERT_OK(server->Shutdown(ctx_));
  EXPECT_TRUE(log.Contains("boom"));
}

TEST_F(StreamSSETest, PingsOnFixedTicksAndEndsAtTheLimitThoughTheProducerRuns) {
  const test::ApiClient api = Serve([this](const Context& ctx, const EmitEvent& emit) {
    if (Sleep(ctx, 10s)) emit({});
    proceed_.Wait(ctx.Detached()).Ignore();
  });
  httpx::Stream stream = api.Open("GET", "/");
  clock_.AwaitTimer(15s);
  clock_.AwaitAndAdvance(10s);
  ExpectNext(stream, "id: 1\ndata: {}\n\n");
  clock_.AwaitAndAdvance(5s);
  for (Duration elapsed = 15s; elapsed < 20min; elapsed += 15s) {
    ExpectNext(stream, ": ping\n\n");
    clock_.AwaitAndAdvance(15s);
  }
  EXPECT_THAT(httpx::ReadBody(stream), IsOkAnd("id: 2\ndata: {\"message\":\"stream time limit "
                                               "reached\",\"retryable\":true,\"type\":\"error\"}\n\n"));
  proceed_.Set();
}

TEST_F(StreamSSETest, AClientThatLeavesEndsTheProducersContextAndNoSendBlocks) {
  const test::ApiClient api = Serve([this](const Context& ctx, const EmitEvent& emit) {
    AwaitDone(ctx);
    for (int i = 0; i < 5; ++i) emit({});
    finished_.Set();
  });
  api.Open("GET", "/");
  EXPECT_TRUE(finished_.WaitFor(Context::Background(), 60s));
}

}  // namespace
}  // namespace qv::httpapi
