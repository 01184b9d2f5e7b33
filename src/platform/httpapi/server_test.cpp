/*
 * Drives a real server over raw sockets, so that the tests control each byte, pause and hangup.
 * The fixture's handler picks a behaviour by path, and its events let a test hold a handler at a
 * known point and learn how its wait ended. The tests cover framing, malformed input, deadlines,
 * the bounds on connections, and stopping. Reading to the end of a connection serves throughout as
 * proof that the server closed it.
 */
#include "platform/httpapi/server.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "base/text.h"
#include "platform/httpapi/event_stream.h"
#include "platform/httpapi/socket.h"
#include "platform/httpapi/waiting.h"
#include "support/api_client.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/raw_connection.h"

namespace qv::httpapi {
namespace {

using test::Eventually;
using test::Must;
using test::RawConnection;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts a server on a free port for each test; a test that needs other options replaces it.
// Handlers run on the server's threads and meet the test only through the events.
class ServerTest : public ::testing::Test {
 protected:
  Reply Handle(const Request& request) {
    if (request.Path == "/echo") {
      return WriteBytes(200, "text/plain", "<" + TRY(OrDetail(ReadBody(request), 400)) + ">");
    }
    // Reads up to 64 MiB, where "/echo" keeps the default limit and so can be made to answer 413.
    if (request.Path == "/count") return WriteJSON(200, TRY(ReadBody(request, 64 << 20)).size());
    if (request.Path == "/header") return Response{.Headers = {{"X-Name", request.Query("name")}}};
    if (request.Path == "/stream") {
      return StreamSSE([](const Context& ctx, const EmitEvent& emit) {
        // The empty event arrives as "data: {}". Tests read up to it to be sure that the stream is
        // open and holds its connection before they go on.
        emit({});
        AwaitDone(ctx);
      });
    }
    if (request.Path == "/deaf") {
      // As a handler blocked in a call that no context reaches.
      entered_.Set();
      // Waits on the fixture's context instead of the request's, so neither a stop nor a client
      // that leaves can end it.
      Must(proceed_.Wait(ctx_));
      left_.Set();
    }
    if (request.Path == "/wait") {
      entered_.Set();
      // The wait fails only when the request's context ends first, so interrupted_ tells a
      // cancelled request from one let go by proceed_.
      if (!proceed_.Wait(request.Ctx)) interrupted_.Set();
    }
    return WriteBytes(200, "text/plain", "ok");
  }

  std::unique_ptr<Server> Start(ServerOptions options = {}) {
    // When a test assigns the result to server_, the new server is listening before the old one is
    // destroyed. Port 0 gives each its own port, so they do not collide.
    return Must(Server::Start(ctx_, std::move(options), std::bind_front(&ServerTest::Handle, this)));
  }

  RawConnection Sent(std::string_view bytes) {
    RawConnection connection(server_->Port());
    connection.Send(bytes);
    return connection;
  }

  test::ApiClient Api() { return test::ApiClient(server_->URL()); }

  const CancelScope ctx_ = Context::Background().WithTimeout(60s);
  Event entered_, proceed_, interrupted_, left_;
  // Declared last because its threads use the context and the events above: it is made after them
  // and destroyed before them.
  std::unique_ptr<Server> server_ = Start();
};

TEST_F(ServerTest, AnswersPipelinedRequestsWhateverTheirFraming) {
  // A sized body, a body the handler never reads, a HEAD, a chunked body of "t" and "wo", and a
  // request that asks for the close. The unread body is "GET /", five bytes that would be taken
  // for a new request if the server failed to skip them.
  const std::string requests =
      "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\none"
      "POST /unread HTTP/1.1\r\nContent-Length: 5\r\n\r\nGET /"
      "HEAD /echo HTTP/1.1\r\n\r\n"
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nt\r\n2\r\nwo\r\n0\r\n\r\n"
      "GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n";
  // Once in a single send and once byte by byte, so that the result cannot depend on where reads
  // happen to split the input.
  for (const size_t piece : {requests.size(), size_t{1}}) {
    RawConnection connection(server_->Port());
    for (size_t at = 0; at < requests.size(); at += piece) connection.Send(requests.substr(at, piece));
    // HEAD gets its headers and no body, hence the empty string. As each read must begin with a
    // status line, a stray byte after the answer before it would show.
    for (const std::string body : {"<one>", "ok", "", "<two>", "<>"}) {
      EXPECT_THAT(connection.ReadThrough("\r\n\r\n" + body), StartsWith("HTTP/1.1 200 OK\r\n"));
    }
    EXPECT_EQ(connection.ReadToEnd(), "");
  }
}

TEST_F(ServerTest, AsksForABodyOnlyWhenTheHandlerReadsIt) {
  const std::string head = " HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  RawConnection connection = Sent("POST /echo" + head);
  EXPECT_EQ(connection.ReadThrough("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  connection.Send("hi");
  EXPECT_THAT(connection.ReadThrough("<hi>"), StartsWith("HTTP/1.1 200"));
  // The handler answered without asking for the body, and the client never sent it. The connection
  // closes instead of waiting for two bytes that may not come.
  EXPECT_THAT(Sent("POST /unread" + head).ReadToEnd(),
              AllOf(StartsWith("HTTP/1.1 200"), HasSubstr("Connection: close")));
}

TEST_F(ServerTest, MalformedAndOversizedRequestsGetAnErrorAndHarmNothing) {
  const std::string chunked = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n";
  // Two lengths that disagree, or a length beside chunked framing, leave it open where the body
  // ends, so they are refused. The head's limit is 64 KiB, or 65,536 bytes: 100,000 bytes exceed
  // it in one line, and so do 20,000 headers of six bytes each, 120,000 in all. In the last case
  // the request is sound, but the handler puts the decoded line break into a header of its answer,
  // so the fault is the server's and the status 500.
  const std::pair<std::string, int> cases[] = {
      {"\x16\x03\x01 garbage\r\n", 400},
      {"GET / HTTP/9.9\r\n\r\n", 400},
      {"GET /%zz HTTP/1.0\r\n\r\n", 400},
      {"GET nowhere HTTP/1.0\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Name: 1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {chunked + "Content-Length: 1\r\n\r\n", 400},
      {chunked + "\r\nzz\r\n", 400},
      {chunked + "\r\n1;" + std::string(100'000, 'x'), 400},
      {"POST /echo HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n" + std::string(9 << 20, 'x'), 413},
      {"GET /" + std::string(100'000, 'x'), 431},
      {"GET / HTTP/1.1\r\nX: " + std::string(100'000, 'x') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\n" + Repeat("X: y\r\n", 20'000) + "\r\n", 431},
      {"GET /header?name=a%0D%0AX-Evil:1 HTTP/1.0\r\n\r\n", 500},
  };
  for (const auto& [request, status] : cases) {
    EXPECT_THAT(Sent(request).ReadToEnd(), StartsWith(fmt::format("HTTP/1.1 {} ", status)))
        << Quoted(request.substr(0, 80));
  }
  // The same server still works after all of that, and takes 20 MiB where the handler allows it.
  EXPECT_EQ(Api().Post("/count", std::string(20 << 20, 'x')).JSON().Int(), 20 << 20);
}

TEST_F(ServerTest, ARequestThatStallsOrTrickles) {
  // With an idle limit of an hour, only the deadline for the head can end these connections.
  server_ = Start({.HeaderTimeout = 50ms, .IdleTimeout = 1h});
  // A client that sent nothing is closed without a word; one that has begun a request is told 408.
  EXPECT_EQ(Sent("").ReadToEnd(), "");
  EXPECT_THAT(Sent("GET / HTTP/1.1\r\nX: ").ReadToEnd(), StartsWith("HTTP/1.1 408 "));
  server_ = Start({.HeaderTimeout = 1h, .IdleTimeout = 200ms});
  // The answer is complete, and the connection then closes because no second request comes within
  // 200 ms.
  EXPECT_THAT(Sent("GET / HTTP/1.1\r\n\r\n").ReadToEnd(), EndsWith("ok"));
  EXPECT_THAT(Sent("POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\n1").ReadToEnd(),
              AllOf(StartsWith("HTTP/1.1 408 "), HasSubstr("Connection: close")));

  // A body that keeps coming a byte at a time never stalls, but still has its deadline.
  server_ = Start({.HeaderTimeout = 1h, .BodyTimeout = 300ms, .IdleTimeout = 200ms});
  RawConnection trickle = Sent("POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
  auto answer = std::async(std::launch::async, [&] { return trickle.ReadThrough("\r\n"); });
  // A byte every 50 ms stays well within the idle limit of 200 ms, so only the 300 ms for the body
  // can end this, after about six bytes. The bound of 99 keeps the 100-byte body from ever being
  // complete.
  for (int sent = 0; answer.wait_for(50ms) != std::future_status::ready; ++sent) {
    ASSERT_LT(sent, 99) << "the whole body went in";
    trickle.Send("x");
  }
  EXPECT_EQ(answer.get(), "HTTP/1.1 408 Request Timeout\r\n");
  // What arrives at a fair speed gets more time the more there is of it: four MiB, a pause after each, take
  // longer than the body's own deadline, which each MiB that arrived puts off by a second.
  server_ = Start({.HeaderTimeout = 1h, .BodyTimeout = 1s, .IdleTimeout = 1h});
  RawConnection fair = Sent(fmt::format("POST /count HTTP/1.1\r\nContent-Length: {}\r\n\r\n", 4 << 20));
  // The last MiB leaves after three pauses, 1.2 s in and past the 1 s of BodyTimeout. By then
  // three MiB have arrived and moved the deadline to 4 s.
  for (int mib = 0; mib < 4; ++mib) {
    fair.Send(std::string(1 << 20, 'x'));
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_THAT(fair.ReadThrough(std::to_string(4 << 20)), StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ServerTest, ACrowdOfSlowRequestsHoldsABoundedNumberOfConnections) {
  server_ = Start({.MaxWaiting = 4});
  std::vector<RawConnection> slow;
  std::vector<std::future<std::string>> ends;
  for (int i = 0; i < 10; ++i) {
    // Half of them stall in the body and half in the head, as both count as waiting.
    slow.push_back(
        Sent(i % 2 == 0 ? "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nx" : "GET / HTTP/1.1\r\n"));
  }
  for (RawConnection& connection : slow) {
    // ReadToEnd() blocks, so each connection is read on a thread of its own. The references hold
    // because `slow` no longer grows.
    ends.push_back(std::async(std::launch::async, [&connection] { return connection.ReadToEnd(); }));
  }
  const auto closed = [&] {
    return std::ranges::count_if(ends, [](const std::future<std::string>& end) {
      return end.wait_for(0s) == std::future_status::ready;
    });
  };
  // Ten have begun and four may wait, so six had to go.
  EXPECT_TRUE(Eventually([&] { return closed() == 6; })) << closed();
  // A quick request still gets through; it takes a place only while it arrives.
  EXPECT_EQ(Api().Get("/health").Body, "ok");
  // The quick request was a fifth one waiting for a moment and pushed out the oldest. The place it
  // then left stays free.
  EXPECT_TRUE(Eventually([&] { return closed() == 7; })) << closed();
  // Closes the last three connections. Without it the futures, whose destructors wait for their
  // threads, would block on reads that do not end.
  server_.reset();
}

TEST(WaitingRoomTest, PastItsBoundTheOldestGivesWay) {
  // A socket that does nothing but count how often it is closed.
  struct Idle final : Socket {
    const Context& Lifetime() const override { return ctx; }
    const Context& Input() const override { return ctx; }
    Result<std::string> Read(Duration) override { return std::string(); }
    Status Write(std::string_view, Duration) override { return {}; }
    void CloseWrite() override {}
    void Close() override { ++closed; }
    Context ctx = Context::Background();
    int closed = 0;
  };
  WaitingRoom room(2);
  std::vector<Idle> sockets(4);
  std::list<WaitingRoom::Place> places;
  for (int i = 0; i < 3; ++i) places.push_back(room.Enter(sockets[i]));
  EXPECT_EQ(sockets[0].closed, 1);
  // The place of sockets[0] is still in the list but no longer counts.
  EXPECT_EQ(room.Waiting(), 2u);
  // A place that is left frees room, so that nobody else has to give way.
  places.erase(std::next(places.begin()));
  // The erased place was that of sockets[1], so sockets[2] and sockets[3] now fill the room.
  places.push_back(room.Enter(sockets[3]));
  EXPECT_EQ(room.Waiting(), 2u);
  EXPECT_EQ(sockets[1].closed + sockets[2].closed + sockets[3].closed, 0);
  // This also destroys the place of sockets[0], which gave way long ago and must not be subtracted
  // a second time.
  places.clear();
  EXPECT_EQ(room.Waiting(), 0u);
}

TEST_F(ServerTest, AnswersWhileTwoHundredConnectionsIdleOrStream) {
  std::vector<RawConnection> others;
  for (int i = 0; i < 100; ++i) {
    // Fifty connections say nothing, fifty stop within the request line, and a hundred hold an
    // open stream.
    others.push_back(Sent(i % 2 == 0 ? "" : "GET / HT"));
    others.push_back(Sent("GET /stream HTTP/1.1\r\n\r\n"));
    others.back().ReadThrough("data: {}");
  }
  EXPECT_EQ(Api().Get("/health").Body, "ok");
}

TEST_F(ServerTest, PastItsBoundSilentConnectionsGiveWayAndOthersAreRefused) {
  server_ = Start({.MaxConnections = 8});
  std::vector<RawConnection> silent;
  // Twenty against a bound of eight, none of which has sent a byte, so each can be closed to make
  // room.
  for (int i = 0; i < 20; ++i) silent.emplace_back(server_->Port());
  EXPECT_EQ(Api().Get("/health").Body, "ok");
  // The oldest gave way first.
  EXPECT_EQ(silent.front().ReadToEnd(), "");

  server_ = Start({.MaxConnections = 4, .ReservedConnections = 1});
  std::vector<RawConnection> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(Sent("GET /stream HTTP/1.1\r\n\r\n"));
    streams.back().ReadThrough("data: {}");
  }
  // Nobody is silent, so a newcomer takes the place kept beyond the bound, which answers only urgent
  // requests, one each, and then frees itself.
  const auto health = [&] { return Sent("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n").ReadToEnd(); };
  EXPECT_THAT(health(), AllOf(StartsWith("HTTP/1.1 200 "), EndsWith("ok")));
  // The reserved place reads the request before it refuses it, since only the request shows
  // whether it is urgent.
  EXPECT_THAT(Sent("GET / HTTP/1.1\r\n\r\n").ReadToEnd(),
              AllOf(StartsWith("HTTP/1.1 503 "), HasSubstr("too many connections")));
  // A client that stalls on that place gives way to the next.
  RawConnection stalled = Sent("GET /health HTTP/1.1\r\n");
  EXPECT_THAT(health(), EndsWith("ok"));
  EXPECT_EQ(stalled.ReadToEnd(), "");
  // Without such places, a newcomer is closed at once, until a place is free.
  server_ = Start({.MaxConnections = 1, .ReservedConnections = 0});
  // These belonged to the server just replaced.
  streams.clear();
  streams.push_back(Sent("GET /stream HTTP/1.1\r\n\r\n"));
  streams.back().ReadThrough("data: {}");
  EXPECT_EQ(health(), "");
  streams.pop_back();
  // Tried repeatedly, because the server learns in its own time that the stream's client has gone.
  EXPECT_TRUE(Eventually([&] { return health().ends_with("ok"); }));
}

TEST(ListenerTest, ASilentConnectionIsClosedAndToldOf) {
  // Both counters are declared before the listener, whose callbacks refer to them, and so outlive
  // it.
  std::atomic<int> silent = 0;
  std::atomic<int> accepted = 0;
  auto listener = Must(Listener::Open(Context::Background(),
                                      {.Host = "127.0.0.1", .Silence = 100ms, .OnSilent = [&] { ++silent; }},
                                      [&](const std::shared_ptr<Socket>& socket) {
                                        ++accepted;
                                        socket->Close();
                                      }));
  RawConnection quiet(listener->Port());
  EXPECT_EQ(quiet.ReadToEnd(), "");
  EXPECT_TRUE(Eventually([&] { return silent == 1; }));
  RawConnection spoken(listener->Port());
  // A single byte is enough to count as having spoken; no whole request is needed.
  spoken.Send("x");
  EXPECT_EQ(spoken.ReadToEnd(), "");
  // The quiet connection was never handed over, and the one that spoke was not reported as silent.
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(silent, 1);
}

TEST_F(ServerTest, TheReservedPlacesAnswerWhatTheServerCallsUrgent) {
  // A predicate of one's own replaces the default, so "/health" loses its privilege here.
  server_ = Start({.MaxConnections = 1, .ReservedConnections = 1, .Urgent = [](const Request& request) {
                     return request.Path == "/echo";
                   }});
  RawConnection stream = Sent("GET /stream HTTP/1.1\r\n\r\n");
  stream.ReadThrough("data: {}");
  EXPECT_THAT(Sent("POST /echo HTTP/1.1\r\nContent-Length: 1\r\n\r\nx").ReadToEnd(), EndsWith("<x>"));
  EXPECT_THAT(Sent("GET /health HTTP/1.1\r\n\r\n").ReadToEnd(), StartsWith("HTTP/1.1 503 "));
}

TEST_F(ServerTest, ARequestsContextEndsWhenItsClientLeaves) {
  // The body is sent in full, so the handler waits on nothing from the client when the connection
  // breaks.
  RawConnection connection = Sent("POST /wait HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_OK(entered_.Wait(ctx_));
  EXPECT_FALSE(interrupted_.IsSet());
  // A reset means that nobody is left to read the answer, unlike the half-close in the next test.
  connection.Reset();
  EXPECT_OK(interrupted_.Wait(ctx_));
}

TEST_F(ServerTest, AClientThatHalfClosesAfterItsRequestGetsTheAnswer) {
  RawConnection connection = Sent("POST /wait HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  connection.CloseWrite();
  ASSERT_OK(entered_.Wait(ctx_));
  // The handler is still at work when the end of input arrives, and must not be stopped by it.
  EXPECT_FALSE(interrupted_.WaitFor(ctx_, 300ms));
  proceed_.Set();
  EXPECT_THAT(connection.ReadToEnd(), AllOf(StartsWith("HTTP/1.1 200 OK"), EndsWith("\r\n\r\nok")));
  EXPECT_FALSE(interrupted_.IsSet());
}

TEST_F(ServerTest, ShutdownEndsStreamsAndIdleConnectionsButLetsARequestFinish) {
  RawConnection idle = Sent("GET / HTTP/1.1\r\n\r\n");
  RawConnection stream = Sent("GET /stream HTTP/1.1\r\n\r\n");
  RawConnection busy = Sent("GET /wait HTTP/1.1\r\n\r\n");
  // These three waits make sure that each connection has reached its state, idle, streaming or
  // inside a handler, before the stop begins.
  idle.ReadThrough("ok");
  stream.ReadThrough("data: {}");
  ASSERT_OK(entered_.Wait(ctx_));

  // Runs on another thread, as Shutdown() does not return until the busy request is done.
  auto stopped = std::async(std::launch::async, [&] { return server_->Shutdown(ctx_); });
  EXPECT_EQ(idle.ReadToEnd(), "");
  // The closing chunk shows that the stream was ended properly and not cut off.
  EXPECT_THAT(stream.ReadToEnd(), EndsWith("\r\n0\r\n\r\n"));
  // The stream ends only after the listener has stopped accepting, so by now a new connection must
  // fail.
  EXPECT_ANY_THROW(Sent(""));
  proceed_.Set();
  EXPECT_THAT(busy.ReadToEnd(), AllOf(HasSubstr("Connection: close"), EndsWith("ok")));
  EXPECT_OK(stopped.get());
  // Requests are aborted only after the wait for them, so one that finishes within the grace never
  // notices the stop.
  EXPECT_FALSE(interrupted_.IsSet());
}

TEST_F(ServerTest, ShutdownEndsARequestThatOutlastsTheGrace) {
  const RawConnection busy = Sent("GET /wait HTTP/1.1\r\n\r\n");
  ASSERT_OK(entered_.Wait(ctx_));
  EXPECT_THAT(server_->Shutdown(ctx_.WithTimeout(1ms)), test::FailsAs(kErrDeadlineExceeded));
  // Shutdown() cancels the request as it gives up but does not wait for it again, so the test
  // waits for the effect.
  EXPECT_OK(interrupted_.Wait(ctx_));
}

TEST_F(ServerTest, AStopEndsWithinItsLimitWhateverAHandlerWaitsOn) {
  server_ = Start({.AbandonAfter = 100ms});
  const RawConnection busy = Sent("GET /deaf HTTP/1.1\r\n\r\n");
  ASSERT_OK(entered_.Wait(ctx_));
  // On a thread of its own, so that a stop that hangs fails the check below and not the whole run.
  // Shutdown() gives up after 1 ms, and the destructor lets go of the handler after 100 ms more.
  auto stopped = std::async(std::launch::async, [&] {
    EXPECT_THAT(server_->Shutdown(ctx_.WithTimeout(1ms)), test::FailsAs(kErrDeadlineExceeded));
    server_.reset();
  });
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
  proceed_.Set();
  stopped.get();
  // The handler, let go of, still has what it uses.
  EXPECT_OK(left_.Wait(ctx_));
}

TEST_F(ServerTest, ATakenPortIsAnError) {
  // The handler may be null because opening the port fails before any request could call it.
  EXPECT_THAT(Server::Start(ctx_, {.Port = server_->Port()}, nullptr),
              test::FailsWith(StartsWith(fmt::format("listen tcp 127.0.0.1:{}: ", server_->Port()))));
}

}  // namespace
}  // namespace qv::httpapi
