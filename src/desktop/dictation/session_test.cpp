/*
 * Runs whole dictation sessions through the start and stop commands, with a microphone that plays
 * generated audio, and checks the window events they send, their order and the state they leave. A
 * session works on a thread of its own, so the tests poll with Eventually and compare full event
 * lists once that thread has ended. Other cases bring a stop, an exit or a second start while the
 * first start still loads the model, waits for its download or opens the microphone. Further ones
 * cover decode failures and devices that cannot be opened.
 */
#include "desktop/dictation/session.h"

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/path.h"
#include "desktop/dictation/commands.h"
#include "desktop/dictation/testing.h"
#include "os/file.h"
#include "os/fs.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/matchers.h"

namespace qv::dictation {
namespace {

using qv::test::Eventually;
using qv::test::FailsWith;
using qv::test::Must;
using test::ShellDictationTest;
using test::SpeechWav;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A microphone that opens only when the test lets it, to see what comes while a start opens it.
class GatedAudio : public AudioHost {
 public:
  // `inner` does the real opening and the gate just delays it. One object serves one DefaultInput
  // call: a second would set `entered_` again, and a promise throws when it is set twice.
  explicit GatedAudio(std::shared_ptr<AudioHost> inner) : inner_(std::move(inner)) {}
  AudioResult<std::unique_ptr<InputDevice>> DefaultInput() override {
    // Announced before the wait, so that once WaitUntilOpening returns, the start is inside this
    // call and cannot get on until Open.
    entered_.set_value();
    open_.get_future().wait();
    return inner_->DefaultInput();
  }
  void WaitUntilOpening() { entered_.get_future().wait(); }
  // May come before or after DefaultInput starts to wait, since the promise keeps its value.
  void Open() { open_.set_value(); }

 private:
  std::shared_ptr<AudioHost> inner_;
  std::promise<void> entered_;
  std::promise<void> open_;
};

class DictationSessionTest : public ShellDictationTest {
 protected:
  // Waits for the session's last event and its thread.
  std::string EndReason() {
    // Both conditions are needed: the ended event goes out while the thread still runs, and events
    // are complete once it has finished. A timeout is recorded without ending the test, so the
    // list below may be empty. The result is the whole JSON payload, not the bare reason.
    EXPECT_TRUE(Eventually([&] { return !Events(kEndedEvent).empty() && !DictationActive(*state_); }, 120s));
    const auto ended = Events(kEndedEvent);
    return ended.empty() ? "" : ended.back();
  }
};

TEST_F(DictationSessionTest, SpeechThenSilenceGivesPartialsAFinalAndEndsIdle) {
  // The test sends no stop; the fixture's idle limit of 2 s is what ends this session.
  Use(Options({.Wav = SpeechWav(0.3, 2.0, 0.5)}));
  Install();
  // The session counts as running until its thread has ended, which is after its last event: a page that
  // asks on "dictation://ended" may still hear "listening".
  std::string status_on_ended;
  // Writes a local that the test reads after EndReason has returned.
  app_.Listen(std::string(kEndedEvent),
              [&](std::string_view) { status_on_ended = GetDictationStatus(app_).State; });
  Must(DictationStart(app_, std::nullopt));
  EXPECT_TRUE(DictationActive(*state_));
  EXPECT_EQ(GetDictationStatus(app_).State, "listening");
  EXPECT_EQ(EndReason(), R"({"reason":"idle"})");
  const auto names = EventNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), kReadyEvent);
  EXPECT_EQ(names.back(), kEndedEvent);
  EXPECT_EQ(Events(kReadyEvent), std::vector<std::string>{"{}"});
  // The tone is one utterance, so exactly one final is expected. The number of partials depends on
  // timing, so they need only include the text.
  EXPECT_THAT(Events(kFinalEvent), ElementsAre(R"({"text":"Hello"})"));
  EXPECT_THAT(Events(kPartialEvent), Contains(R"({"text":"Hello"})"));
  EXPECT_EQ(status_on_ended, "listening");
  EXPECT_EQ(GetDictationStatus(app_).State, "idle");
}

// A model whose first decode fails and whose later ones are slower than real time.
class FailingThenSlowModel : public whisper::LoadedSpeechModel {
 public:
  // After the first call, each decode sleeps 0.9 s per second of audio at 16 kHz and counts at
  // least one second: 48000 samples are 3 s and take 2.7 s, while 8000 samples are raised to 1 s
  // and take 0.9 s.
  Result<std::string> Transcribe(std::span<const float> samples,
                                 const std::optional<std::string>& /*language*/) const override {
    // The post-increment yields the old count, so the first call alone sees 0.
    if (calls_++ == 0) return Error("boom");
    const double seconds = std::max(static_cast<double>(samples.size()) / 16000.0, 1.0);
    std::this_thread::sleep_for(std::chrono::duration<double>(0.9 * seconds));
    return std::string("Hi");
  }

 private:
  // Mutable because Transcribe is const, atomic so that calls from different threads are counted
  // right.
  mutable std::atomic<int> calls_ = 0;
};

TEST_F(DictationSessionTest, ADecodeFailureIsReportedAndSlowDecodingEndsThePartials) {
  DictationOptions options = Options({.Wav = SpeechWav(0.2, 3.0, 1.0)});
  // The path is ignored: Install merely makes the model count as present.
  options.ModelLoader = [](std::string_view) -> Result<whisper::ModelHandle> {
    return std::make_shared<FailingThenSlowModel>();
  };
  // Long enough that the stop below, not idleness, ends the session.
  options.Limits.Idle = 30s;
  Use(std::move(options));
  Install();
  Must(DictationStart(app_, std::nullopt));
  // Waiting for a final before the stop shows that the session went on after the failed decode.
  ASSERT_TRUE(Eventually([&] { return !Events(kFinalEvent).empty(); }, 60s));
  DictationStop(app_);
  EXPECT_EQ(EndReason(), R"({"reason":"stopped"})");
  EXPECT_EQ(Events(kErrorEvent),
            std::vector<std::string>{R"({"code":"transcribe","fatal":false,"message":"boom"})"});
  EXPECT_THAT(Events(kFinalEvent), ElementsAre(R"({"text":"Hi"})"));
  // One partial may still go out before decoding is found too slow; none may follow it.
  EXPECT_LE(Events(kPartialEvent).size(), 1U);
  const std::string text = log_.Text();
  const std::string_view line = "[Dictation] Decoding is slower than real time here; partials off";
  const size_t first = text.find(line);
  EXPECT_NE(first, std::string::npos) << text;
  // The search resumes one character past the first hit, so a second copy of the line would be
  // found: the notice is logged once per session.
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
}

TEST_F(DictationSessionTest, EachEndReason) {
  struct Case {
    std::string Name;
    WavMicrophone Microphone;
    SessionLimits Limits;
    bool Stop = false;
    std::string Reason;
    // How many final events the case must send, exactly.
    size_t Finals;
  };
  // In the first two cases the tone runs from 0.2 s to 5.2 s with no quiet after it, so no pause
  // can close the utterance: the stop or the limit of 1.5 s has to flush it. The third plays 0.2 +
  // 0.2 + 0.1 = 0.5 s, then the device closes, and no final is expected.
  const Case cases[] = {
      // A stop in the middle of a sentence sends it first.
      {"stop", {.Wav = SpeechWav(0.2, 5.0, 0)}, {.Idle = 30s}, true, R"({"reason":"stopped"})", 1},
      // The utterance in progress is flushed before the end.
      {"max",
       {.Wav = SpeechWav(0.2, 5.0, 0)},
       {.MaxDuration = 1500ms, .Idle = 30s},
       false,
       R"({"reason":"max-duration"})",
       1},
      // A device that goes away.
      {"gone",
       {.Wav = SpeechWav(0.2, 0.2, 0.1), .CloseAtEnd = true},
       {.Idle = 30s},
       false,
       R"({"reason":"error"})",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new app and state for each case keep the events of one out of the next; the home folder is
    // shared.
    frame::App app(home_.Path());
    DictationOptions options = Options(c.Microphone);
    options.Limits = c.Limits;
    // Longer than these sessions last, so that partials play no part.
    options.Limits.PartialEvery = 60s;
    auto state = std::make_shared<DictationState>(std::move(options));
    app.Manage(state);
    app.Manage(std::make_shared<startup::ContextState>());
    Install();
    Must(DictationStart(app, std::nullopt));
    if (c.Stop) {
      std::this_thread::sleep_for(1200ms);
      DictationStop(app);
    }
    // Waits for the thread rather than the ended event, so that anything sent after that event
    // would be in the list too.
    ASSERT_TRUE(Eventually([&] { return !DictationActive(*state); }, 120s));
    std::vector<std::string> finals;
    std::string last;
    for (const auto& [event, payload] : app.Events()) {
      if (event == kFinalEvent) finals.push_back(payload);
      // Overwritten on each pass, so after the loop it names the event that came last.
      last = event;
      if (event == kEndedEvent) {
        EXPECT_EQ(payload, c.Reason);
      }
    }
    EXPECT_EQ(last, kEndedEvent);
    EXPECT_EQ(finals.size(), c.Finals);
  }
}

TEST_F(DictationSessionTest, MicrophoneFailuresRejectTheStartAndSendNothing) {
  // Each error is a code, ": " and a text. The last two failures leave `What` at its default and
  // differ in their message alone, so the text is what tells a refused permission from a general
  // failure.
  const std::pair<WavMicrophone, std::string> cases[] = {
      {{}, "mic-not-found: No microphone found."},
      {{.Wav = SpeechWav(0, 0.1, 0), .Format = SampleFormat::kU8},
       "mic-failed: unsupported sample format U8"},
      {{.Wav = SpeechWav(0, 0.1, 0),
        .OpenFailure = AudioFailure{.What = AudioFailure::Kind::kBusy, .Message = "Device or resource busy"}},
       "mic-in-use: Device or resource busy"},
      {{.Wav = SpeechWav(0, 0.1, 0), .OpenFailure = AudioFailure{.Message = "Access denied by the system"}},
       "mic-permission: Access denied by the system"},
      {{.Wav = SpeechWav(0, 0.1, 0), .OpenFailure = AudioFailure{.Message = "no such thing"}},
       "mic-failed: no such thing"},
  };
  Install();
  for (const auto& [microphone, error] : cases) {
    frame::App app(home_.Path());
    auto state = std::make_shared<DictationState>(Options(microphone));
    app.Manage(state);
    EXPECT_THAT(DictationStart(app, std::nullopt), FailsWith(error));
    EXPECT_FALSE(DictationActive(*state));
    EXPECT_THAT(app.Events(), IsEmpty());
    // A failed start has to give its claim back, or the next start would be turned away as if one
    // were still opening.
    EXPECT_FALSE(state->Session.Lock()->Claimed);
  }
}

TEST_F(DictationSessionTest, OverlappingStartsOpenTheMicrophoneOnceAndTheSessionStops) {
  DictationOptions options = Options({.Wav = SpeechWav(0.2, 10, 0)});
  // A slow load, so that both starts are past their first look for a session.
  options.ModelLoader = [](std::string_view) {
    std::this_thread::sleep_for(300ms);
    return whisper::LoadSpeechModel(*stand_in_);
  };
  options.Limits.Idle = 30s;
  Use(std::move(options));
  Install();
  // The async policy forces a real thread; the default one may put the call off until get(), and
  // the two starts would then run one after the other.
  auto first = std::async(std::launch::async, [&] { return DictationStart(app_, std::nullopt); });
  auto second = std::async(std::launch::async, [&] { return DictationStart(app_, std::nullopt); });
  Status a = first.get();
  Status b = second.get();
  // Either start may win, but exactly one does. The next line picks the loser: when `a` succeeded,
  // `b` holds the error.
  EXPECT_NE(a.has_value(), b.has_value());
  EXPECT_THAT(a ? b : a, FailsWith("mic-in-use: dictation is already running"));
  EXPECT_TRUE(Eventually([&] { return !Events(kReadyEvent).empty(); }));
  DictationStop(app_);
  EXPECT_EQ(EndReason(), R"({"reason":"stopped"})");
  // A single ended and a single ready event show that the refused start opened no session of its
  // own.
  EXPECT_EQ(Events(kEndedEvent).size(), 1U);
  EXPECT_EQ(Events(kReadyEvent).size(), 1U);
}

// A stop or the exit path that comes while the microphone opens ends the session that the start then
// records, before it listens; the exit path waits for it.
class DictationOpeningTest : public DictationSessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DictationOpeningTest, AStopOrExitWhileTheMicrophoneOpensEndsTheSession) {
  const bool exit = GetParam();
  DictationOptions options = Options({.Wav = SpeechWav(0.2, 30, 0)});
  auto gated = std::make_shared<GatedAudio>(options.Audio);
  options.Audio = gated;
  options.Limits.Idle = 60s;
  Use(std::move(options));
  Install();
  auto start = std::async(std::launch::async, [&] { return DictationStart(app_, std::nullopt); });
  // From here on the start is held inside DefaultInput.
  gated->WaitUntilOpening();
  std::future<void> ending;
  if (exit) {
    // Runs on its own thread because it blocks until the start's session has ended. Called
    // directly, it would never return, as Open comes later in this thread.
    ending = std::async(std::launch::async, [&] { EndDictationSession(app_); });
    EXPECT_EQ(ending.wait_for(200ms), std::future_status::timeout);
  } else {
    DictationStop(app_);
  }
  gated->Open();
  // The start itself succeeds; the stop shows up in the session's events instead.
  Must(start.get());
  if (exit) {
    ending.get();
    EXPECT_FALSE(DictationActive(*state_));
    EXPECT_FALSE(state_->Session.Lock()->Session.has_value());
  }
  EXPECT_TRUE(Eventually([&] { return !Events(kEndedEvent).empty() && !DictationActive(*state_); }, 10s));
  EXPECT_EQ(Events(kEndedEvent), std::vector<std::string>{R"({"reason":"stopped"})"});
  // The tone lasts 30 s, so a session that had listened would have had speech to send.
  EXPECT_THAT(Events(kFinalEvent), IsEmpty());
  EXPECT_FALSE(state_->Session.Lock()->Claimed);
}

// Bool() gives false and true: once with a stop, once with the exit path.
INSTANTIATE_TEST_SUITE_P(StopAndExit, DictationOpeningTest, ::testing::Bool());

TEST_F(DictationSessionTest, AStopWhileAnotherProgramDownloadsTheModelEndsTheStart) {
  Use(Options({.Wav = SpeechWav(0.2, 1, 0)}));
  // Another program holds the model's download.
  const models::SpeechModel& base = models::DefaultModel();
  os::File lock =
      Must(os::File::Open(models::LockPath(Root(), base), os::Access::kWrite, os::Creation::kOpenOrCreate));
  ASSERT_TRUE(Must(lock.TryLock()));
  auto start = std::async(std::launch::async, [&] { return DictationStart(app_, std::nullopt); });
  ASSERT_TRUE(Eventually([&] { return log_.Contains("[Dictation] Downloading the base speech model"); }));
  DictationStop(app_);
  // The stop does not cut the wait short: the start is still pending 200 ms later.
  EXPECT_EQ(start.wait_for(200ms), std::future_status::timeout);
  // `lock` is still held, so the start has to notice the installed file rather than wait for the
  // lock.
  Install();
  Must(start.get());
  // No ready event: the start saw the stop once the model was there and sent the end alone.
  EXPECT_THAT(EventNames(), ElementsAre(kEndedEvent));
  EXPECT_EQ(Events(kEndedEvent).front(), R"({"reason":"stopped"})");
  EXPECT_TRUE(log_.Contains("[Dictation] The base speech model is ready"));
  EXPECT_TRUE(models::ModelInstalled(Root(), base));
  EXPECT_FALSE(DictationActive(*state_));
}

// The exit during a start's download ends the download: the flag and the model's lock are free again and
// the bytes so far stay for the next try.
TEST_F(DictationSessionTest, TheExitDuringAStartsDownloadEndsIt) {
  Use(Options({.Wav = SpeechWav(0.2, 1, 0)}));
  qv::test::HttpFake host;
  // Sends 1000 bytes and then hangs, so the download cannot complete.
  host.On("GET /", qv::test::InPieces({std::string(1000, 'x')}, qv::test::Then::kHang));
  env_.Set("DICTATION_MODEL_BASE_URL", host.URL());
  auto start = std::async(std::launch::async, [&] { return DictationStart(app_, std::nullopt); });
  const models::SpeechModel& base = models::DefaultModel();
  // The exit must come in mid-download, with a known number of bytes on disk to compare
  // afterwards.
  ASSERT_TRUE(Eventually([&] {
    const auto info = os::Stat(models::PartialPath(Root(), base));
    return info && info->Size == 1000;
  }));
  EndDictationSession(app_);
  ShutdownSpeechModel(app_);
  StopDictationWork(app_);
  EXPECT_EQ(start.wait_for(5s), std::future_status::ready);
  EXPECT_THAT(start.get(), FailsWith(::testing::StartsWith(
                               "model: The Base (multilingual) speech model could not be downloaded: ")));
  EXPECT_FALSE(state_->Downloading.load());
  os::File lock =
      Must(os::File::Open(models::LockPath(Root(), base), os::Access::kWrite, os::Creation::kOpenOrCreate));
  // A new handle gets the lock only if the download has let go of it.
  EXPECT_TRUE(Must(lock.TryLock()));
  EXPECT_EQ(os::Stat(models::PartialPath(Root(), base))->Size, 1000);
  EXPECT_THAT(Events(kReadyEvent), IsEmpty());
}

TEST_F(DictationSessionTest, TheExitPathEndsASessionAndRefusesTheModelAfter) {
  DictationOptions options = Options({.Wav = SpeechWav(0.2, 30, 0)});
  options.Limits.Idle = 60s;
  Use(std::move(options));
  Install();
  Must(DictationStart(app_, std::nullopt));
  std::this_thread::sleep_for(500ms);
  EndDictationSession(app_);
  EXPECT_FALSE(DictationActive(*state_));
  // Needs no polling, since EndDictationSession has waited for the thread.
  EXPECT_EQ(Events(kEndedEvent), std::vector<std::string>{R"({"reason":"stopped"})"});
  EXPECT_FALSE(state_->Session.Lock()->Session.has_value());
  ShutdownSpeechModel(app_);
  // The model is installed, so the refusal comes from the shutdown and not from a missing file.
  EXPECT_THAT(DictationStart(app_, std::nullopt),
              FailsWith("disabled: on-device dictation is shutting down"));
}

}  // namespace
}  // namespace qv::dictation
