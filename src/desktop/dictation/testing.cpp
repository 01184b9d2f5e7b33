#include "desktop/dictation/testing.h"

#include <cmath>
#include <filesystem>
#include <numbers>

#include "base/path.h"
#include "dictation/testing.h"
#include "os/fs.h"
#include "support/matchers.h"

namespace qv::dictation::test {

using qv::test::Must;

std::string* ShellDictationTest::stand_in_ = nullptr;

std::string SpeechWav(double quiet, double tone, double after) {
  constexpr int kRate = 48000;
  std::vector<float> stereo;
  const auto add = [&](double seconds, float amplitude) {
    // Frames, not samples: 0.5 s is 24000 frames and adds 48000 floats.
    const auto count = static_cast<size_t>(seconds * kRate);
    for (size_t i = 0; i < count; ++i) {
      // Quiet parts get a faint repeatable pattern instead of zeros: the remainder is 0 to 12, so
      // values stay below 0.001.
      const float value =
          amplitude > 0 ? amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / kRate))
                        : 0.001F * static_cast<float>((i * 7919) % 13) / 13.0F;
      stereo.push_back(value);
      stereo.push_back(value);
    }
  };
  add(quiet, 0);
  add(tone, 0.3F);
  add(after, 0);
  return dictation::test::FloatWav(stereo, kRate, 2);
}

void ShellDictationTest::SetUpTestSuite() {
  // Created once however many suites run this, and never deleted, so the model's path stays valid
  // for later ones.
  static qv::test::TempDir* folder = new qv::test::TempDir();
  stand_in_ = new std::string(folder->Path("stand-in.bin"));
  if (!os::Exists(*stand_in_)) dictation::test::WriteStandInModel(*stand_in_);
}

void ShellDictationTest::TearDownTestSuite() {}

ShellDictationTest::ShellDictationTest() {
  env_.Set("HOME", home_.Path());
  env_.Set("USERPROFILE", home_.Path());
  for (const char* key : {"DICTATION_LANGUAGE", "DICTATION_MODEL_BASE_URL", "DICTATION_ON_DEVICE",
                          "DICTATION_STT_URL", "DICTATION_LOCAL_PORT"}) {
    // A blank value counts as unset, which keeps the machine's own settings out of the tests.
    env_.Set(key, "");
  }
  Must(os::MkdirAll(models::ModelsDir(Root())));
  app_.Manage(std::make_shared<startup::ContextState>());
}

ShellDictationTest::~ShellDictationTest() {
  // Runs before the members are destroyed, so background threads end while the home folder still
  // exists. Null when a test never called Use.
  if (state_) state_->StopBackground();
}

DictationOptions ShellDictationTest::Options(WavMicrophone microphone) {
  return {.ModelLoader = [](std::string_view) { return whisper::LoadSpeechModel(*stand_in_); },
          .Audio = WavAudio(std::move(microphone)),
          .Limits = {.MaxDuration = 60s, .Idle = 2s},
          .Download = {.Attempts = 1, .Backoff = 1ms, .Stall = 2s, .LockPoll = 20ms},
          .DownloadPoll = 20ms};
}

DictationState& ShellDictationTest::Use(DictationOptions options) {
  state_ = std::make_shared<DictationState>(std::move(options));
  app_.Manage(state_);
  return *state_;
}

void ShellDictationTest::Install(const models::SpeechModel& model) const {
  const std::string file = models::ModelPath(Root(), model);
  // Written empty and then stretched, so the size is right without the test producing the content.
  Must(os::WriteFile(file, ""));
  std::filesystem::resize_file(file, model.Size);
}

void ShellDictationTest::WithEnv(std::string_view env) {
  auto context = std::make_shared<startup::ShellContext>();
  context->Paths.EnvFile = path::Join(Root(), ".env");
  Must(os::WriteFile(context->Paths.EnvFile, env));
  app_.State<startup::ContextState>()->Store(context);
}

std::vector<std::string> ShellDictationTest::EventsOf(const frame::App& app, std::string_view name) {
  std::vector<std::string> payloads;
  for (const auto& [event, payload] : app.Events()) {
    if (event == name) payloads.push_back(payload);
  }
  return payloads;
}

std::vector<std::string> ShellDictationTest::EventNames() const {
  std::vector<std::string> names;
  for (const auto& [event, payload] : app_.Events()) names.push_back(event);
  return names;
}

}  // namespace qv::dictation::test
