/*
 * Runs DownloadModel against a fake host and a temporary root, and checks the files left behind,
 * the requests made, the progress and the logged text. The fixture builds a tiny model whose size
 * and digest fit kContent, so the bytes that a host serves decide whether verification passes.
 * Partial files are written by hand to stage an earlier run, and time is real but short except
 * where a fake clock is put in the context.
 */
#include "dictation/models/download.h"

#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "support/fake_clock.h"
#include "support/http_fake.h"
#include "support/temp_dir.h"

namespace qv::dictation::models {
namespace {

using qv::test::Answer;

constexpr std::string_view kContent = "a speech model of the test's own, twenty bytes or so long";

class ModelsDownloadTest : public ::testing::Test {
 protected:
  // model_.Sha256 is a view into digest_, so digest_ must be declared earlier and stay unchanged.
  ModelsDownloadTest() : digest_(crypto::Sha256Hex(kContent)) {
    model_ = {"tiny", "Tiny", "ggml-tiny.bin", digest_, kContent.size()};
  }

  Result<std::string> Download(const DownloadLimits& limits = Quick()) {
    return DownloadModel(ctx_, root_.Path(), model_, host_.URL(), Record(), Log(), limits);
  }

  // The attempt count stays at its default of 5.
  static DownloadLimits Quick() { return {.Backoff = 1ms, .Stall = 1s, .LockPoll = 10ms}; }

  // progress_ has no lock, so two downloads that run at once must not both record.
  Progress Record() {
    return [this](uint64_t downloaded, uint64_t total) {
      EXPECT_EQ(total, model_.Size);
      progress_.push_back(downloaded);
    };
  }

  // The sink can be called from another thread than the test's, hence the mutex.
  LogSink Log() {
    return [this](logging::Level, std::string_view target, std::string_view message) {
      EXPECT_EQ(target, "quorvantelisk_dictation::models");
      const std::scoped_lock lock(mutex_);
      logged_.emplace_back(message);
    };
  }

  std::string Installed() const { return root_.Read("models/ggml-tiny.bin"); }

  Context ctx_ = Context::Background();
  qv::test::TempDir root_;
  qv::test::HttpFake host_;
  std::string digest_;
  SpeechModel model_;
  std::vector<uint64_t> progress_;
  std::mutex mutex_;
  std::vector<std::string> logged_;
};

TEST_F(ModelsDownloadTest, FetchesVerifiesAndInstalls) {
  host_.On("GET /ggml-tiny.bin", 200, std::string(kContent), {{"Content-Type", "application/octet-stream"}});
  const auto path = Download();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, ModelPath(root_.Path(), model_));
  EXPECT_EQ(Installed(), kContent);
  EXPECT_FALSE(root_.Exists("models/ggml-tiny.bin.part"));
  // The lock file is meant to stay after the download.
  EXPECT_TRUE(root_.Exists("models/ggml-tiny.bin.lock"));
  EXPECT_EQ(progress_.front(), 0U);
  EXPECT_EQ(progress_.back(), kContent.size());
  EXPECT_EQ(host_.Last().Header("User-Agent"), "quorvantelisk-dictation/0.1.0");
  // Nothing was held, so no range was asked for.
  EXPECT_EQ(host_.Last().Header("Range"), "");
  // Installed already: nothing is asked.
  ASSERT_TRUE(Download());
  EXPECT_EQ(host_.Count(), 1U);
}

TEST_F(ModelsDownloadTest, ResumesAPartialFileOrStartsOverWhenTheRangeIsIgnored) {
  // Ten bytes from an earlier run: the host sends the rest, and progress starts at 10.
  root_.Write("models/ggml-tiny.bin.part", kContent.substr(0, 10));
  host_.On("GET /ggml-tiny.bin", [](const httpapi::Request& request) -> httpapi::Reply {
    EXPECT_EQ(request.Header("Range"), "bytes=10-");
    return Answer(206, std::string(kContent.substr(10)), {{"Content-Type", "application/octet-stream"}});
  });
  ASSERT_TRUE(Download());
  EXPECT_EQ(Installed(), kContent);
  EXPECT_EQ(progress_.front(), 10U);

  qv::test::TempDir other;
  // Eleven bytes that are not the model's. The 200 makes the download begin afresh, so none of
  // them reach the result.
  other.Write("models/ggml-tiny.bin.part", "stale bytes");
  qv::test::HttpFake ignoring;
  ignoring.On("GET /moved/ggml-tiny.bin", 200, std::string(kContent),
              {{"Content-Type", "application/octet-stream"}});
  ignoring.On("GET /ggml-tiny.bin", qv::test::RedirectTo(ignoring.URL("/moved/ggml-tiny.bin")));
  ASSERT_TRUE(DownloadModel(ctx_, other.Path(), model_, ignoring.URL(), Record(), Log(), Quick()));
  EXPECT_EQ(other.Read("models/ggml-tiny.bin"), kContent);
  EXPECT_EQ(ignoring.Last().Header("Range"), "bytes=11-");  // the redirect keeps it
}

TEST_F(ModelsDownloadTest, StartsOverAfter416AndRetriesServerErrors) {
  root_.Write("models/ggml-tiny.bin.part", "xyz");
  // The 416 drops the partial file, the 503 and the 429 each lead to a retry, and the fourth
  // request gets everything.
  host_.OnEach("GET /ggml-tiny.bin", {Answer(416), Answer(503), Answer(429),
                                      Answer(200, std::string(kContent), {{"Content-Type", "text/plain"}})});
  ASSERT_TRUE(Download());
  EXPECT_EQ(Installed(), kContent);
  ASSERT_EQ(logged_.size(), 3U);
  EXPECT_EQ(logged_[0],
            "[Dictation] Model download attempt 2/5 after: the server refused to resume; starting over");
  EXPECT_EQ(logged_[1],
            fmt::format("[Dictation] Model download attempt 3/5 after: {} answered 503 Service Unavailable",
                        host_.URL("/ggml-tiny.bin")));
}

TEST_F(ModelsDownloadTest, FiveServerErrorsWaitOnTheClockAndLeaveThePartialFile) {
  qv::test::FakeClock clock;
  ctx_ = Context::Background(clock);
  root_.Write("models/ggml-tiny.bin.part", "abc");
  // Two answers serve five requests: the last one repeats. The 206 adds "de" to "abc", and the
  // 503s leave those five bytes alone.
  host_.OnEach("GET /ggml-tiny.bin", {Answer(206, "de", {{"Content-Type", "text/plain"}}), Answer(503)});
  // Download blocks in its waits, so the clock is moved from a second thread. The four durations
  // also pin the growing backoff, 20 s in all that the test does not spend.
  std::jthread time([&] {
    for (const auto wait : {2s, 4s, 6s, 8s}) clock.AwaitAndAdvance(wait);
  });
  const auto failed = Download({.Stall = 1s});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            fmt::format("The speech model download did not finish after 5 attempts ({} answered 503 Service "
                        "Unavailable); it resumes on the next try.",
                        host_.URL("/ggml-tiny.bin")));
  EXPECT_EQ(host_.Count(), 5U);
  EXPECT_EQ(root_.Read("models/ggml-tiny.bin.part"), "abcde");
  // The same failure again is not spelt out again.
  EXPECT_THAT(
      logged_,
      testing::ElementsAre(
          fmt::format("[Dictation] Model download attempt 2/5 after: the connection closed at 5 of {} bytes",
                      kContent.size()),
          fmt::format("[Dictation] Model download attempt 3/5 after: {} answered 503 Service "
                      "Unavailable",
                      host_.URL("/ggml-tiny.bin")),
          "[Dictation] Model download attempt 4/5 after the same failure",
          "[Dictation] Model download attempt 5/5 after the same failure"));
}

TEST_F(ModelsDownloadTest, FinalStatusesEndAtOnce) {
  host_.On("GET /ggml-tiny.bin", 404, "no");
  const auto failed = Download();
  ASSERT_FALSE(failed);
  // The bare text, without the "did not finish" wording that spent attempts get.
  EXPECT_EQ(failed.error().Message(), fmt::format("{} answered 404 Not Found", host_.URL("/ggml-tiny.bin")));
  EXPECT_EQ(host_.Count(), 1U);
}

TEST_F(ModelsDownloadTest, ABaseAddressKeepsItsPasswordOutOfErrorsAndLogs) {
  // The 503 puts the address in a log line and the 404 puts it in the error, so both ways out are
  // covered.
  host_.OnEach("GET /ggml-tiny.bin", {Answer(503, "busy"), Answer(404, "no")});
  std::string base = host_.URL();
  base.replace(base.find("://"), 3, "://reader:hunter2@");
  const auto failed = DownloadModel(ctx_, root_.Path(), model_, base, Record(), Log(), Quick());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().contains("reader:[redacted]@")) << failed.error();
  ASSERT_EQ(logged_.size(), 1U);
  EXPECT_TRUE(logged_[0].contains("reader:[redacted]@")) << logged_[0];
  for (const std::string& text : {failed.error().Message(), logged_[0]})
    EXPECT_FALSE(text.contains("hunter2"));
}

TEST_F(ModelsDownloadTest, ASecondDigestMismatchEndsTheCall) {
  // The right length with the wrong bytes, so that the digest alone can tell.
  const std::string wrong(kContent.size(), 'x');
  host_.On("GET /ggml-tiny.bin", 200, wrong, {{"Content-Type", "text/plain"}});
  const auto failed = Download();
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().Message(),
      fmt::format("The downloaded model failed its sha256 check and was discarded (expected {}, got {}).",
                  digest_, crypto::Sha256Hex(wrong)));
  // The first mismatch deletes the file, so the retry fetches it again; the second ends the call
  // with three attempts unused.
  EXPECT_EQ(host_.Count(), 2U);
  EXPECT_FALSE(root_.Exists("models/ggml-tiny.bin.part"));
  EXPECT_FALSE(root_.Exists("models/ggml-tiny.bin"));
}

TEST_F(ModelsDownloadTest, AnInstallThatFailsIsTriedOnceMoreWithoutAnotherRequest) {
  host_.On("GET /ggml-tiny.bin", 200, std::string(kContent), {{"Content-Type", "text/plain"}});
  // A folder in the model's place, with something in it, cannot be replaced by the verified file.
  root_.Write("models/ggml-tiny.bin/keep", "x");
  const auto failed = Download();
  ASSERT_FALSE(failed);
  // The rename failed but the verified part stayed at full length, so the second attempt goes
  // straight to verification.
  EXPECT_EQ(host_.Count(), 1U);
  ASSERT_EQ(logged_.size(), 1U);
  EXPECT_EQ(logged_[0],
            fmt::format("[Dictation] Model download attempt 2/5 after: {}", failed.error().Message()));
  EXPECT_EQ(root_.Read("models/ggml-tiny.bin.part"), kContent);
}

TEST_F(ModelsDownloadTest, AnOversizeBodyIsNotWrittenWhole) {
  // A body that goes on past the model's size and then never ends: only a download that stops reading
  // once past the size gets to the digest check instead of waiting for the rest.
  host_.On("GET /ggml-tiny.bin", qv::test::InPieces({std::string(kContent) + std::string(1 << 20, 'z')},
                                                    qv::test::Then::kHang, "text/plain"));
  // With a single attempt the mismatch, which would otherwise be retried, ends up inside the
  // message about spent attempts.
  const auto failed = Download({.Attempts = 1, .Backoff = 1ms, .Stall = 1s});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().contains("The downloaded model failed its sha256 check"))
      << failed.error();
  EXPECT_FALSE(root_.Exists("models/ggml-tiny.bin.part"));
}

TEST_F(ModelsDownloadTest, AStalledBodyIsRetried) {
  // Five bytes, then silence past the 1 s stall limit; the retry is sent the remainder as a 206.
  host_.OnEach("GET /ggml-tiny.bin",
               {qv::test::InPieces({std::string(kContent.substr(0, 5))}, qv::test::Then::kHang, "text/plain"),
                Answer(206, std::string(kContent.substr(5)), {{"Content-Type", "text/plain"}})});
  ASSERT_TRUE(Download());
  EXPECT_EQ(Installed(), kContent);
  ASSERT_FALSE(logged_.empty());
  EXPECT_EQ(logged_[0], "[Dictation] Model download attempt 2/5 after: no data for 1s");
}

// An engine that gives up, as when it cannot bind its port, drops its download without a word of a retry.
TEST_F(ModelsDownloadTest, ADownloadWhoseContextEndsIsDroppedWithoutARetry) {
  host_.On("GET /ggml-tiny.bin", qv::test::Hang);
  const CancelScope scope = Context::Background().WithCancel();
  ctx_ = Context(scope);
  // Cancels once the request has arrived, so that the call ends in mid-transfer and not before it
  // began.
  std::jthread cancel([&] {
    while (host_.Count() == 0) std::this_thread::sleep_for(10ms);
    scope.Cancel();
  });
  // A stall limit of 30 s keeps a stall from ending the attempt before the cancellation does.
  const auto dropped = Download({.Backoff = 1ms, .Stall = 30s});
  ASSERT_FALSE(dropped);
  // The context's own error, returned before attempt 2 is logged.
  EXPECT_TRUE(dropped.error().Is(kErrCanceled)) << dropped.error().Message();
  EXPECT_EQ(host_.Count(), 1U);
  const std::scoped_lock lock(mutex_);
  EXPECT_TRUE(logged_.empty()) << logged_.front();
}

TEST_F(ModelsDownloadTest, ASecondDownloaderWaitsForTheFirstAndFindsItInstalled) {
  // `asked` tells that the first download holds the lock and has sent its request; `release` lets
  // the host answer.
  std::promise<void> asked;
  std::promise<void> release;
  auto released = release.get_future().share();
  host_.On("GET /ggml-tiny.bin", [&](const httpapi::Request&) -> httpapi::Reply {
    asked.set_value();
    released.wait();
    return Answer(200, std::string(kContent), {{"Content-Type", "text/plain"}});
  });
  std::jthread first([&] { EXPECT_TRUE(Download()); });
  asked.get_future().wait();
  // Both callbacks are empty: this call is to return the installed path without making an attempt.
  std::jthread second(
      [&] { EXPECT_TRUE(DownloadModel(ctx_, root_.Path(), model_, host_.URL(), {}, {}, Quick())); });
  // Gives the second call time to meet the held lock and poll it, at 10 ms a turn.
  std::this_thread::sleep_for(50ms);
  release.set_value();
  first.join();
  second.join();
  // One request served both callers.
  EXPECT_EQ(host_.Count(), 1U);
}

}  // namespace
}  // namespace qv::dictation::models
