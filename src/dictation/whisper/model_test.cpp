#include "dictation/whisper/model.h"

#include <algorithm>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "dictation/testing.h"
#include "support/temp_dir.h"

namespace qv::dictation::whisper {
namespace {

class WhisperStandInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SilenceLibraryLog();
    dir_ = new qv::test::TempDir();
    test::WriteStandInModel(dir_->Path("ggml-base.bin"));
  }
  static void TearDownTestSuite() { delete dir_; }

  static qv::test::TempDir* dir_;
};
qv::test::TempDir* WhisperStandInTest::dir_ = nullptr;

TEST_F(WhisperStandInTest, TheLibrarysWarningsAndErrorsCanBeRouted) {
  std::vector<std::tuple<logging::Level, std::string, std::string>> records;
  RouteLibraryLog([&](logging::Level level, std::string_view target, std::string_view message) {
    records.emplace_back(level, std::string(target), std::string(message));
  });
  EXPECT_FALSE(LoadSpeechModel(dir_->Path("missing.bin")));
  ASSERT_TRUE(LoadSpeechModel(dir_->Path("ggml-base.bin")));
  // Replaces the sink before `records` is read and goes out of scope, since the sink writes to
  // that local by reference.
  SilenceLibraryLog();
  ASSERT_FALSE(records.empty());
  for (const auto& [level, target, message] : records) {
    EXPECT_EQ(target, "whisper_cpp");
    EXPECT_TRUE(level == logging::Level::kWarn || level == logging::Level::kError) << message;
    EXPECT_FALSE(message.ends_with("\n"));
  }
  // The failed load has to leave an error that names the file, not merely some record.
  EXPECT_TRUE(std::ranges::any_of(records, [](const auto& record) {
    return std::get<0>(record) == logging::Level::kError && std::get<2>(record).contains("missing.bin");
  }));
}

TEST_F(WhisperStandInTest, LoadsAndTranscribesConcurrently) {
  const auto model = LoadSpeechModel(dir_->Path("ggml-base.bin"));
  ASSERT_TRUE(model) << model.error();
  // One second at 16 kHz. A step of 0.05 radians a sample makes a tone of about 127 Hz (0.05 *
  // 16000 / 2π).
  std::vector<float> second(16000);
  for (size_t i = 0; i < second.size(); ++i) second[i] = 0.3F * std::sin(static_cast<float>(i) * 0.05F);
  std::vector<Result<std::string>> texts(3);
  {
    // The inner block ends the life of the jthreads, which joins them, so every text is written
    // before the loop below reads it. Each thread writes only its own element, so no lock is
    // needed.
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < texts.size(); ++i) {
      callers.emplace_back([&, i] {
        // The first caller leaves the language to detection while the other two name one, so both
        // ways run on the same model.
        texts[i] = (*model)->Transcribe(second, i == 0 ? std::nullopt : std::optional<std::string>("de"));
      });
    }
  }
  for (const auto& text : texts) {
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "Hello");
  }
}

TEST_F(WhisperStandInTest, RefusesEmptyAudioAndNulInTheLanguage) {
  const auto model = LoadSpeechModel(dir_->Path("ggml-base.bin")).value();
  const auto empty = model->Transcribe({}, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "Input sample buffer was empty.");
  const std::vector<float> samples(1600, 0.0F);
  // The length is passed because a plain C string would end at the NUL; the bytes are e, NUL, n,
  // hence index 1 in the message.
  const auto nul = model->Transcribe(samples, std::string("e\0n", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "A null byte was detected in a user-provided string. Index: 1");
}

}  // namespace
}  // namespace qv::dictation::whisper
