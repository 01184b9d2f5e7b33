/*
 * Runs a real server on a port the system chooses and talks to it over raw sockets, so that
 * requests and replies are checked as the bytes that travel. A test calls Start first, which fills
 * server_ with a transcriber that by default answers with the number of samples it was given; that
 * count shows what decoding made of an upload. Exchange then sends a request and reads to the end,
 * which works because the server closes after one reply.
 */
#include "dictation/server/server.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "dictation/http/message.h"
#include "dictation/testing.h"
#include "support/raw_connection.h"

namespace qv::dictation::server {
namespace {

using qv::test::RawConnection;

class ServerSocketTest : public ::testing::Test {
 protected:
  void Start(TranscribeFn fn = [](std::span<const float> samples, const std::optional<std::string>&) {
    return Result<std::string>(fmt::format("{} samples", samples.size()));
  }) {
    server_ = SttServer::Serve(ctx_, 0, std::make_shared<const TranscribeFn>(std::move(fn)), nullptr).value();
  }

  // `close_write` ends the sending side alone, so the server sees the end of input while its reply
  // can still come back.
  std::string Exchange(std::string_view request, bool close_write = false) {
    RawConnection connection(server_->Port());
    connection.Send(request);
    if (close_write) connection.CloseWrite();
    return connection.ReadToEnd();
  }

  static std::string Upload(std::string_view body, std::string_view extra_headers = "") {
    return fmt::format(
        "POST /v1/audio/transcriptions HTTP/1.1\r\nContent-Type: {}\r\n{}Content-Length: {}\r\n\r\n{}",
        test::kFormType, extra_headers, body.size(), body);
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<SttServer> server_;
};

TEST_F(ServerSocketTest, AnswersOneRequestAndCloses) {
  Start();
  EXPECT_EQ(server_->Address(), fmt::format("127.0.0.1:{}", server_->Port()));
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
      "{\"status\":\"ok\"}";
  // The second request in the same bytes gets no answer, as the comparison is with everything that
  // came back.
  EXPECT_EQ(Exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /v1/models HTTP/1.1\r\n\r\n"), expected);
  EXPECT_EQ(Exchange("GET /v1/health HTTP/1.0\r\n\r\n"), expected);
  EXPECT_TRUE(http::ProbeLocalStt(server_->Port()));
}

TEST_F(ServerSocketTest, ReadsBodiesByLengthChunksOrClose) {
  Start();
  // One second of stereo at 48 kHz, 96000 interleaved values; the 16000 samples expected are that
  // second in one channel at 16 kHz.
  const std::vector<float> second(48000 * 2, 0.1F);
  const std::string form = test::Form({{"file", test::FloatWav(second, 48000, 2)}});
  EXPECT_TRUE(Exchange(Upload(form) + "trailing bytes").ends_with(R"({"text":"16000 samples"})"));

  // The Content-Length of 1 contradicts the chunks, and the expected answer shows that the chunks
  // win.
  std::string chunked = fmt::format(
      "POST /audio/transcriptions HTTP/1.1\r\nContent-Type: {}\r\n"
      "Transfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n",
      test::kFormType);
  // A full piece is announced as "3e8", 1000 in hexadecimal; the last one is whatever is left.
  for (size_t at = 0; at < form.size(); at += 1000) {
    const std::string_view piece = std::string_view(form).substr(at, 1000);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  EXPECT_TRUE(Exchange(chunked + "0\r\n\r\n").ends_with(R"({"text":"16000 samples"})"));

  // A body shorter than its length, and then the client's end of sending.
  const std::string cut = Upload(form).substr(0, Upload(form).size() - form.size() / 2);
  EXPECT_TRUE(Exchange(cut, true).starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST_F(ServerSocketTest, RefusesOversizeHeadsAndBodies) {
  Start();
  // The head never reaches its blank line, so the refusal has to come from its size alone.
  EXPECT_TRUE(Exchange("GET /health HTTP/1.1\r\nX: " + std::string(70000, 'a'))
                  .ends_with(R"({"error":{"message":"headers too large"}})"));
  // One byte over 50 MiB is declared and no body follows, so the answer rests on the header.
  const std::string too_large =
      Exchange("POST /v1/audio/transcriptions HTTP/1.1\r\nContent-Length: 52428801\r\n\r\n");
  EXPECT_TRUE(too_large.starts_with("HTTP/1.1 413 Payload Too Large\r\n"));
  EXPECT_TRUE(too_large.ends_with(R"({"error":{"message":"request too large"}})"));
  // A chunked body says nothing of its length until it goes on past the limit.
  const std::string size_line = fmt::format("{:x}\r\n", kMaxBody);
  // The size line and the data together make kMaxBody + 1 bytes. The declared chunk is exactly at
  // the limit, so it is the framing that carries the body past it.
  const std::string chunked = Exchange(fmt::format(
      "POST /v1/audio/transcriptions HTTP/1.1\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n\r\n{}{}",
      test::kFormType, size_line, std::string(kMaxBody + 1 - size_line.size(), 'x')));
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << chunked.substr(0, 200);
  EXPECT_TRUE(chunked.ends_with(R"({"error":{"message":"request too large"}})"));
}

TEST_F(ServerSocketTest, ALongTranscriptionHoldsUpNobodyAndStopWaitsForIt) {
  std::promise<void> started;
  std::atomic<bool> finished = false;
  Start([&](std::span<const float>, const std::optional<std::string>&) -> Result<std::string> {
    started.set_value();
    std::this_thread::sleep_for(300ms);
    finished = true;
    return std::string("done");
  });
  const std::vector<float> one{0.1F};
  RawConnection slow(server_->Port());
  slow.Send(Upload(test::Form({{"file", test::FloatWav(one, 16000)}})));
  // From here on the transcription is under way, so the probe and Stop both meet a busy server.
  started.get_future().wait();
  EXPECT_TRUE(http::ProbeLocalStt(server_->Port()));
  RawConnection idle(server_->Port());
  // Half a request line keeps this connection reading until Stop ends it without a reply.
  idle.Send("GET /hea");
  server_->Stop();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(slow.ReadToEnd().ends_with(R"({"text":"done"})"));
  EXPECT_EQ(idle.ReadToEnd(), "");
}

TEST(HttpProbeTest, IsFalseForAnythingButThisServersHealth) { EXPECT_FALSE(http::ProbeLocalStt(1)); }

}  // namespace
}  // namespace qv::dictation::server
