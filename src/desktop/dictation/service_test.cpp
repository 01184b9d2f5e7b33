#include "desktop/dictation/service.h"

#include <future>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/regex.h"
#include "desktop/dictation/commands.h"
#include "desktop/dictation/download.h"
#include "desktop/dictation/testing.h"
#include "dictation/http/message.h"
#include "dictation/testing.h"
#include "os/process.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/raw_connection.h"
#include "support/temp_dir.h"

namespace qv::dictation {
namespace {

using qv::test::Eventually;
using test::ShellDictationTest;

class LocalSttServiceTest : public ShellDictationTest {
 protected:
  static std::string Upload(int port) {
    const std::vector<float> stereo(48000 * 2, 0.1F);
    const std::string body = dictation::test::Form({{"file", dictation::test::FloatWav(stereo, 48000, 2)}});
    qv::test::RawConnection connection(port);
    connection.Send(fmt::format(
        "POST /v1/audio/transcriptions HTTP/1.1\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
        dictation::test::kFormType, body.size(), body));
    return connection.ReadToEnd();
  }

  std::unique_ptr<qv::test::Daemon> Engine(int port) {
    return std::make_unique<qv::test::Daemon>(
        os::Command{.Argv = {qv::test::ProgramPath("quorvantelisk-stt"), "--home", home_.Path(), "--port",
                             std::to_string(port)},
                    .Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                                    "DICTATION_MODEL_BASE_URL=" + host_.URL()},
                    .EndsWithParent = true});
  }

  qv::test::HttpFake host_;
};

TEST_F(LocalSttServiceTest, RefusesUntilTheModelIsThereAndStartsItsPreparation) {
  Use(Options({}));
  host_.On("GET /", 404);
  env_.Set("DICTATION_MODEL_BASE_URL", host_.URL());
  const int port = qv::test::FreePort();
  RunLocalSttService(app_, port, LocalSttTranscriber(app_, std::nullopt));
  EXPECT_TRUE(
      log_.Contains(fmt::format("[Dictation] On-device speech-to-text at http://127.0.0.1:{}/v1", port)));

  const std::string refused = Upload(port);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_TRUE(refused.contains("model: The Base (multilingual) speech model is not downloaded yet"))
      << refused;
  EXPECT_TRUE(Eventually([&] { return host_.Count("GET /ggml-base.bin") == 1; }));

  Install();
  EXPECT_TRUE(Upload(port).ends_with(R"({"text":"Hello"})"));

  ShutdownSpeechModel(app_);
  const std::string closing = Upload(port);
  EXPECT_TRUE(closing.starts_with("HTTP/1.1 503 ")) << closing;
  EXPECT_TRUE(closing.contains("disabled: on-device dictation is shutting down")) << closing;
}

// Requests refused while a download that one of them started is still under way start no other, so that a
// dashboard that keeps asking does not line failing downloads up; once it has failed, a refusal says why, and
// starts the next.
TEST_F(LocalSttServiceTest, RefusalsDuringADownloadStartNoOtherAndOnceItFailedSayWhy) {
  Use(Options({}));
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  host_.On("GET /ggml-base.bin", [released](const httpapi::Request&) -> httpapi::Reply {
    released.wait_for(30s);
    return qv::test::Answer(404, "");
  });
  env_.Set("DICTATION_MODEL_BASE_URL", host_.URL());
  const int port = qv::test::FreePort();
  RunLocalSttService(app_, port, LocalSttTranscriber(app_, std::nullopt));
  for (int request = 0; request < 3; ++request) {
    const std::string refused = Upload(port);
    EXPECT_TRUE(refused.contains("ask again once it is in place")) << refused;
    ASSERT_TRUE(Eventually([&] { return host_.Count("GET /ggml-base.bin") == 1; }));
  }
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return log_.Contains("[Dictation] Model download failed: "); }));
  ASSERT_TRUE(Eventually([&] { return !state_->Preparing.load(); }));
  EXPECT_EQ(host_.Count("GET /ggml-base.bin"), 1U);

  const std::string refused = Upload(port);
  EXPECT_TRUE(
      refused.contains(fmt::format("Here, its download failed: {} answered 404 Not Found. A "
                                   "transcription that finds it missing tries again.",
                                   host_.URL("/ggml-base.bin"))))
      << refused;
  EXPECT_TRUE(Eventually([&] { return host_.Count("GET /ggml-base.bin") == 2; }));
}

// A service whose bind comes after the shell stopped its background work does not serve on.
TEST_F(LocalSttServiceTest, AServiceBoundAfterTheStopDoesNotServe) {
  Use(Options({}));
  state_->StopBackground();
  const int port = qv::test::FreePort();
  RunLocalSttService(app_, port, LocalSttTranscriber(app_, std::nullopt));
  EXPECT_EQ(*state_->Server.Lock(), nullptr);
  EXPECT_FALSE(http::ProbeLocalStt(port));
}

// The start reaches dictation after the exit stopped its background work: neither the service nor the model's
// preparation starts, since nobody would wait for them.
TEST_F(LocalSttServiceTest, AStartAfterTheStopStartsNeitherTheServiceNorThePreparation) {
  Use(Options({}));
  host_.On("GET /", 404);
  env_.Set("DICTATION_MODEL_BASE_URL", host_.URL());
  state_->StopBackground();
  auto context = std::make_shared<startup::ShellContext>();
  context->LocalSttPort = static_cast<uint16_t>(qv::test::FreePort());
  StartLocalSttService(app_, context, std::nullopt);
  StartModelPreparation(app_);
  // What was started would be waited for here.
  state_->StopBackground();
  EXPECT_FALSE(log_.Contains("[Dictation] On-device speech-to-text at")) << log_.Text();
  EXPECT_EQ(host_.Count("GET /ggml-base.bin"), 0);
}

TEST_F(LocalSttServiceTest, ThePortIsLeftToWhoeverHoldsIt) {
  Use(Options({}));
  const int port = qv::test::FreePort();

  // The console engine first: the shell leaves it the port.
  {
    const auto engine = Engine(port);
    ASSERT_TRUE(Eventually([&] { return engine->Output().contains("On-device speech-to-text at"); }))
        << engine->Output();
    RunLocalSttService(app_, port, LocalSttTranscriber(app_, std::nullopt));
    EXPECT_TRUE(log_.Contains(
        fmt::format("[Dictation] 127.0.0.1:{} is served by the console engine (quorvantelisk-stt)", port)))
        << log_.Text();
    engine->Signal("INT");
    EXPECT_EQ(engine->Wait(), 0);
  }

  // Anything else on the port: a warning that names the setting.
  qv::test::HttpFake other;
  RunLocalSttService(app_, other.Port(), LocalSttTranscriber(app_, std::nullopt));
  EXPECT_TRUE(log_.Contains(
      fmt::format("[Dictation] Cannot serve on-device speech-to-text on 127.0.0.1:{}: ", other.Port())))
      << log_.Text();
  EXPECT_TRUE(log_.Contains(" (DICTATION_LOCAL_PORT moves it)"));

  // The shell first: the engine finds it and leaves.
  RunLocalSttService(app_, port, LocalSttTranscriber(app_, std::nullopt));
  const auto engine = Engine(port);
  EXPECT_EQ(engine->Wait(), 0);
  EXPECT_TRUE(engine->Output().contains(
      fmt::format("127.0.0.1:{} is already served by an on-device engine (the desktop app); exiting", port)))
      << engine->Output();
}

TEST_F(LocalSttServiceTest, TheShellWaitsOutTheEnginesDownloadOfTheSameModel) {
  Use(Options({}));
  // The engine's download stalls on the host's answer while it holds the model's lock.
  std::vector<std::string> pieces(1, std::string(1000, 'x'));
  host_.On("GET /", qv::test::InPieces(pieces, qv::test::Then::kHang));
  const int port = qv::test::FreePort();
  const auto engine = Engine(port);
  ASSERT_TRUE(Eventually([&] { return engine->Output().contains("On-device speech-to-text at"); }));
  EXPECT_TRUE(Upload(port).starts_with("HTTP/1.1 503 "));
  ASSERT_TRUE(Eventually([&] { return host_.Count("GET /ggml-base.bin") == 1; }));

  env_.Set("DICTATION_MODEL_BASE_URL", host_.URL());
  auto shell = std::async(std::launch::async, [&] { return EnsureSelectedModel(app_); });
  EXPECT_EQ(shell.wait_for(500ms), std::future_status::timeout);
  // The engine gives up: the shell takes the lock and carries on from what the engine left.
  engine->Signal("INT");
  EXPECT_EQ(engine->Wait(), 0);
  const Status done = shell.get();
  EXPECT_FALSE(done);
  EXPECT_EQ(host_.Count("GET /ggml-base.bin"), 2U);
  const auto second = host_.Requests("GET /ggml-base.bin").back();
  EXPECT_EQ(second.Headers.Get("Range"), "bytes=1000-") << log_.Text();
}

TEST_F(LocalSttServiceTest, TheEngineWaitsOutTheShellsDownloadAndUsesTheFileItInstalled) {
  Use(Options({}));
  // What the host serves is a stand-in of the catalogue's size, so that the engine can load what it finds;
  // the shell checks it against a digest of the test's own.
  const models::SpeechModel& base = models::DefaultModel();
  const qv::test::TempDir scratch;
  dictation::test::WriteStandInModel(scratch.Path("served.bin"), {.PadTo = base.Size});
  const std::string served = scratch.Read("served.bin");
  const std::string digest = crypto::Sha256Hex(served);
  const models::SpeechModel entry{base.Id, base.Label, base.FileName, digest, base.Size};
  std::promise<void> asked;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  host_.On("GET /ggml-base.bin", [&](const httpapi::Request&) -> httpapi::Reply {
    asked.set_value();
    released.wait();
    return qv::test::Answer(200, served, {{"Content-Type", "application/octet-stream"}});
  });
  env_.Set("DICTATION_MODEL_BASE_URL", host_.URL());
  auto shell = std::async(std::launch::async, [&] { return DownloadSpeechModel(app_, entry); });
  ASSERT_EQ(asked.get_future().wait_for(30s), std::future_status::ready);

  // The engine, started while the shell holds the model's lock, looks for the model at once and waits.
  const int port = qv::test::FreePort();
  const auto engine = Engine(port);
  ASSERT_TRUE(Eventually([&] { return engine->Output().contains("On-device speech-to-text at"); }))
      << engine->Output();
  // Its preparation runs beside the listener, so its first line may follow the listener's.
  EXPECT_TRUE(Eventually([&] {
    return engine->Output().contains(
        fmt::format("INFO [Dictation] Downloading the base speech model from {}\n", host_.URL()));
  })) << engine->Output();
  EXPECT_TRUE(Upload(port).starts_with("HTTP/1.1 503 "));
  EXPECT_EQ(host_.Count(), 1U);

  release.set_value();
  const Status done = shell.get();
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(Eventually([&] {
    return engine->Output().contains("INFO [Dictation] The base speech model is ready\n");
  })) << engine->Output();
  EXPECT_TRUE(Upload(port).ends_with(R"({"text":"Hello"})"));
  EXPECT_EQ(host_.Count(), 1U);
  EXPECT_FALSE(engine->Output().contains("Model download failed")) << engine->Output();
  engine->Signal("INT");
  EXPECT_EQ(engine->Wait(), 0);
}

}  // namespace
}  // namespace qv::dictation
