/*
 * Runs the built program as a child process and judges it from outside, by its HTTP answers, its
 * output and its exit code. Start launches it with a temporary home, ServedPort reads the chosen
 * port from its output, and Upload posts a WAV file and returns the raw response. The tests cover
 * a run from missing model to interrupt, overload, command-line errors, an occupied port and the
 * TLS version of the model download. As the engine works on its own schedule, log lines are
 * awaited by polling with Eventually.
 */
#include <cmath>
#include <future>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/regex.h"
#include "base/text.h"
#include "dictation/models/catalogue.h"
#include "dictation/testing.h"
#include "os/process.h"
#include "os/system.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/programs.h"
#include "support/raw_connection.h"
#include "support/temp_dir.h"
#include "support/tls_relay.h"

namespace qv::dictation::engine {
namespace {

using ::testing::HasSubstr;

// googletest builds a new fixture for each test, so every test has its own home directory and its
// own HTTP host.
class EngineProgramTest : public ::testing::Test {
 protected:
  // The child's environment is given here in full: the caller's entries plus PATH and LANG. `args`
  // follow --home, so an error about them is met after a valid option.
  std::unique_ptr<qv::test::Daemon> Start(std::vector<std::string> env, std::vector<std::string> args = {}) {
    env.insert(env.end(), {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
    std::vector<std::string> argv{qv::test::ProgramPath("quorvantelisk-stt"), "--home", home_.Path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<qv::test::Daemon>(os::Command{.Argv = argv, .Env = env, .EndsWithParent = true});
  }

  // The port from the line that says where it serves.
  static int ServedPort(const qv::test::Daemon& engine) {
    // The tests start the engine with --port 0, which leaves the choice of a free port to the
    // system, so the number is known only from the output.
    std::string port;
    EXPECT_TRUE(qv::test::Eventually([&] {
      const std::string output = engine.Output();
      constexpr std::string_view kMarker = "On-device speech-to-text at http://127.0.0.1:";
      const size_t at = output.find(kMarker);
      if (at == std::string::npos) return false;
      const size_t start = at + kMarker.size();
      port = output.substr(start, output.find("/v1", start) - start);
      return true;
    })) << engine.Output();
    return std::stoi(port);
  }

  // Returns the response as it came, status line and headers included, which is why callers test
  // its beginning and its end.
  static std::string Upload(int port, std::string_view wav) {
    const std::string body = test::Form({{"model", "whisper-1"}, {"file", wav}});
    qv::test::RawConnection connection(port);
    connection.Send(
        fmt::format("POST /v1/audio/transcriptions HTTP/1.1\r\nContent-Type: {}\r\nContent-Length: {}"
                    "\r\n\r\n{}",
                    test::kFormType, body.size(), body));
    return connection.ReadToEnd();
  }

  qv::test::TempDir home_;
  qv::test::HttpFake host_;
};

TEST_F(EngineProgramTest, RefusesWithoutAModelTranscribesWithOneAndStopsOnInterrupt) {
  host_.On("GET /", 404, "no such model");
  // The base URL is given with blanks and extra slashes around it; the messages expected below
  // show it without them. The idle period of 1 s lets the unload happen within the test.
  const auto engine =
      Start({fmt::format("DICTATION_MODEL_BASE_URL= {}// ", host_.URL()), "DICTATION_IDLE_UNLOAD_SECS=1"},
            {"--port", "0"});
  const int port = ServedPort(*engine);

  // One second of silence at 48 kHz in stereo, so the upload is not yet in the 16 kHz mono form
  // that speech work uses.
  const std::vector<float> stereo(48000 * 2, 0.0F);
  const std::string wav = test::FloatWav(stereo, 48000, 2);
  // The download starts with the engine; once it has failed, a refusal says why.
  EXPECT_TRUE(qv::test::Eventually([&] { return engine->Output().contains("Model download failed: "); }))
      << engine->Output();
  // The refusal must carry the cause of the failed download as well as the missing model, so that
  // the client sees both.
  const std::string refused = Upload(port, wav);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with(
      fmt::format("\"model: The Base (multilingual) speech model is not downloaded yet \u2014 Settings "
                  "\u2192 Dictation \u2192 Download. Here, its download failed: {} answered 404 Not Found. A "
                  "transcription that finds it missing tries again.\"}}}}",
                  host_.URL("/ggml-base.bin"))))
      << refused;
  EXPECT_TRUE(engine->Output().contains(
      fmt::format("INFO [Dictation] Downloading the base speech model from {}\n", host_.URL())));
  EXPECT_TRUE(
      engine->Output().contains(fmt::format("{} answered 404 Not Found", host_.URL("/ggml-base.bin"))));

  const models::SpeechModel& base = models::DefaultModel();
  // The model appears while the engine is running, and the next upload has to find it without a
  // restart. The file is padded to the size the catalogue gives.
  test::WriteStandInModel(models::ModelPath(home_.Path(".quorvantelisk"), base), {.PadTo = base.Size});
  const std::string answered = Upload(port, wav);
  EXPECT_TRUE(answered.ends_with(R"({"text":"Hello"})")) << answered;
  // A WAV without samples is the client's fault, and said so.
  const std::string empty = Upload(port, test::FloatWav({}, 16000));
  EXPECT_TRUE(empty.starts_with("HTTP/1.1 400 Bad Request\r\n")) << empty;
  EXPECT_TRUE(empty.ends_with(R"({"error":{"message":"the WAV file holds no audio samples"}})")) << empty;

  // A second engine finds the port served and leaves it.
  const auto second = Start({}, {"--port", std::to_string(port)});
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_TRUE(second->Output().contains(fmt::format(
      "INFO [Dictation] 127.0.0.1:{} is already served by an on-device engine (the desktop app); exiting",
      port)));

  // With a period of 1 s the idle check also runs every second, so the line follows soon after the
  // last use of the model.
  EXPECT_TRUE(qv::test::Eventually([&] {
    return engine->Output().contains(
        "INFO [Dictation] Unloaded the speech model after 1 s without a request\n");
  })) << engine->Output();

  engine->Signal("INT");
  EXPECT_EQ(engine->Wait(), 0) << engine->Output();
  EXPECT_TRUE(engine->Output().contains("INFO [Dictation] Stopping\n"));
  // No request is open at this point, so the slot has to shut down without the warning.
  EXPECT_FALSE(engine->Output().contains("WARN [Dictation] A transcription still holds"));
}

TEST_F(EngineProgramTest, ACrowdOfUploadsRunsOnlyWhatTheMachineHolds) {
  // Large enough that a transcription lasts while the others arrive.
  const models::SpeechModel& base = models::DefaultModel();
  home_.Mkdir(".quorvantelisk/models");
  // The model is in place before the engine starts, so no upload can be refused for want of one.
  test::WriteStandInModel(models::ModelPath(home_.Path(".quorvantelisk"), base), {.PadTo = base.Size});
  const auto engine = Start({}, {"--port", "0"});
  const int port = ServedPort(*engine);
  const std::string wav = test::FloatWav(std::vector<float>(16000, 0.0F), 16000);

  std::vector<std::future<std::string>> answers;
  // std::launch::async gives each upload a thread of its own. The default policy may defer a call
  // until get(), which would send them one after another and never fill the queue.
  for (int i = 0; i < 40; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return Upload(port, wav); }));
  int transcribed = 0;
  int turned_away = 0;
  for (auto& answer : answers) {
    const std::string text = answer.get();
    // Every answer must be either a complete transcription or the busy refusal with its
    // Retry-After; anything else fails the test.
    if (text.starts_with("HTTP/1.1 200 OK\r\n") && text.ends_with(R"({"text":"Hello"})")) {
      ++transcribed;
    } else {
      EXPECT_TRUE(text.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << text;
      EXPECT_THAT(text, HasSubstr("\r\nRetry-After: 2\r\n"));
      EXPECT_THAT(text, HasSubstr("busy: every transcription place is taken"));
      ++turned_away;
    }
  }
  // The split depends on the machine, so only the presence of both kinds is checked. With 4
  // places, 4 run and 8 wait, and the rest of a simultaneous 40 are turned away.
  EXPECT_GT(transcribed, 0);
  EXPECT_GT(turned_away, 0);
  // Those turned away may ask again, and are answered.
  EXPECT_TRUE(Upload(port, wav).ends_with(R"({"text":"Hello"})"));
}

TEST_F(EngineProgramTest, CommandLineErrorsAndHelp) {
  // Each case holds the arguments, the exit code and the end of the output. In the one with both
  // --bad and --help the unknown argument comes first and wins; --port=1 is refused because a
  // value has to be an argument of its own.
  const std::tuple<std::vector<std::string>, int, std::string> cases[] = {
      {{"--help"}, 0, "usage: quorvantelisk-stt [--port N] [--home DIR] [--env-file PATH]\n"},
      {{"--port", ""}, 2, "ERROR [Dictation] --port: cannot parse integer from empty string\n"},
      {{"--port", "-1"}, 2, "ERROR [Dictation] --port: invalid digit found in string\n"},
      {{"--port", "65536"}, 2, "ERROR [Dictation] --port: number too large to fit in target type\n"},
      {{"--port=1"}, 2, "ERROR [Dictation] unknown argument --port=1\n"},
      {{"--bad", "--help"}, 2, "ERROR [Dictation] unknown argument --bad\n"},
      {{"--env-file"}, 2, "ERROR [Dictation] --env-file needs a value\n"},
  };
  for (const auto& [args, code, text] : cases) {
    const auto engine = Start({}, args);
    EXPECT_EQ(engine->Wait(), code) << args.front();
    // Only the end is compared, because a log line starts with the current time.
    EXPECT_TRUE(engine->Output().ends_with(text)) << engine->Output();
  }
  // Start would pass --home, so this case builds its command itself. The empty environment leaves
  // no HOME to fall back on.
  const auto homeless = std::make_unique<qv::test::Daemon>(
      os::Command{.Argv = {qv::test::ProgramPath("quorvantelisk-stt")}, .Env = std::vector<std::string>{}});
  EXPECT_EQ(homeless->Wait(), 2);
  EXPECT_TRUE(homeless->Output().ends_with("ERROR [Dictation] no home directory; pass --home\n"));
}

TEST_F(EngineProgramTest, APortInUseEndsWithOne) {
  qv::test::HttpFake other;  // answers 404 to the health probe, so it is no speech server
  // The port is taken, but the probe does not recognise an engine there, so the program goes on to
  // bind it and fails.
  const auto engine = Start({}, {"--port", std::to_string(other.Port())});
  EXPECT_EQ(engine->Wait(), 1);
  // The system's own reason stands between the two checked parts and differs between platforms, so
  // it is not compared.
  EXPECT_TRUE(engine->Output().contains(fmt::format(
      "ERROR [Dictation] Cannot serve on-device speech-to-text on 127.0.0.1:{}: ", other.Port())));
  EXPECT_TRUE(engine->Output().contains(" (DICTATION_LOCAL_PORT moves it)\n"));
}

// An OpenSSL configuration that takes TLS 1.0 and the weakest algorithms, as some machines have: whatever
// refuses an old protocol then is the download's own floor. Windows' own TLS, which the download uses there,
// has no such file.
constexpr std::string_view kPermissiveOpenSsl = R"(openssl_conf = init
[init]
ssl_conf = ssl
[ssl]
system_default = lenient
[lenient]
MinProtocol = TLSv1
CipherString = DEFAULT@SECLEVEL=0
)";

// The download's roots know no loopback certificate, so no handshake here can succeed: a server of TLS 1.1
// is refused before its certificate is looked at, one of TLS 1.2 gets as far as its certificate.
TEST_F(EngineProgramTest, TheModelDownloadSpeaksTls12AtLeast) {
  // The file is passed in OPENSSL_CONF to the child alone, so the test process keeps its own TLS
  // settings.
  const std::string config = home_.Write("openssl.cnf", kPermissiveOpenSsl);
  for (const auto version : {qv::test::TlsRelay::Only::kTls11, qv::test::TlsRelay::Only::kTls12}) {
    const qv::test::TlsRelay relay(host_.Port(), version);
    const std::string base = fmt::format("https://127.0.0.1:{}", relay.Port());
    const auto engine =
        Start({"OPENSSL_CONF=" + config, "DICTATION_MODEL_BASE_URL=" + base}, {"--port", "0"});
    // The line announcing the second attempt quotes why the first one failed, and that reason is
    // what the test examines.
    const std::string attempt =
        fmt::format("[Dictation] Model download attempt 2/5 after: could not reach {}/ggml-base.bin: ", base);
    std::string reason;
    EXPECT_TRUE(qv::test::Eventually([&] {
      const std::string output = engine->Output();
      const size_t at = output.find(attempt);
      if (at == std::string::npos) return false;
      // Takes the text between the end of the prefix and the end of its line.
      reason = output.substr(at + attempt.size(), output.find('\n', at) - at - attempt.size());
      return true;
    })) << engine->Output();
    if (version == qv::test::TlsRelay::Only::kTls11) {
      // A complaint about the certificate would mean that TLS 1.1 had been accepted and the
      // handshake had gone on.
      EXPECT_THAT(ToLower(reason), testing::Not(testing::HasSubstr("certificate"))) << reason;
      if (!os::kWindows) {
        // The wording is checked only where the download uses OpenSSL.
        EXPECT_THAT(reason, testing::HasSubstr("protocol version"));
      }
    } else {
      // The counterpart to the TLS 1.1 case: the same setup gets further with TLS 1.2, so the
      // refusal above is due to the version and not to an unreachable relay.
      EXPECT_THAT(ToLower(reason), testing::HasSubstr("certificate")) << reason;
    }
    // The interrupt arrives while download attempts may still remain, so a clean exit also shows
    // that they do not hold up the stop.
    engine->Signal("INT");
    EXPECT_EQ(engine->Wait(), 0);
  }
  // Without a completed handshake no request can have passed through either relay to the host.
  EXPECT_EQ(host_.Count(), 0U);
}

}  // namespace
}  // namespace qv::dictation::engine
