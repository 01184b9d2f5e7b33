#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/dictation/state.h"
#include "desktop/frame/app.h"
#include "desktop/startup/context.h"
#include "desktop/testing.h"
#include "dictation/models/catalogue.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::dictation::test {

// 48 kHz stereo float audio: `quiet` seconds of near silence, then `tone` seconds of a loud tone, then
// `after` seconds of near silence.
std::string SpeechWav(double quiet, double tone, double after);

// A shell of its own: a home and state root, its dictation state on a microphone that plays a file, and a
// stand-in speech model loaded whatever file the catalogue's name holds.
class ShellDictationTest : public ::testing::Test {
 protected:
  ShellDictationTest();
  ~ShellDictationTest() override;

  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // Registers the state; once per test, after the options are set.
  DictationState& Use(DictationOptions options);
  DictationOptions Options(WavMicrophone microphone);
  // A file of the catalogue size, which counts as installed; the loader reads the stand-in instead.
  void Install(const models::SpeechModel& model = models::DefaultModel()) const;
  // Stores a context whose shared .env holds `env`.
  void WithEnv(std::string_view env);

  // The events sent so far with this name, as their payloads.
  static std::vector<std::string> EventsOf(const frame::App& app, std::string_view name);
  std::vector<std::string> Events(std::string_view name) const { return EventsOf(app_, name); }
  std::vector<std::string> EventNames() const;

  std::string Root() const { return home_.Path(".quorvantelisk"); }

  qv::test::TempDir home_;
  qv::test::ScopedEnv env_;
  frame::App app_{home_.Path()};
  desktop::test::ShellLogCapture log_;
  std::shared_ptr<DictationState> state_;
  static std::string* stand_in_;
};

}  // namespace qv::dictation::test
