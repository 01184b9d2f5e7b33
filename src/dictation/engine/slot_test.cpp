#include "dictation/engine/slot.h"

#include <future>

#include <gtest/gtest.h>

#include "dictation/models/download.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qv::dictation::engine {
namespace {

// Says which language it was asked for.
class LanguageModel final : public whisper::LoadedSpeechModel {
 public:
  Result<std::string> Transcribe(std::span<const float>,
                                 const std::optional<std::string>& language) const override {
    return language.value_or("auto");
  }
};

class EngineSlotTest : public ::testing::Test {
 protected:
  EngineModelSlot::Options Options() {
    return {
        .StateDir = root_.Path(),
        .ModelBaseUrl = "  http://127.0.0.1:9//  ",
        .Loader = [](std::string_view) -> Result<whisper::ModelHandle> {
          return whisper::ModelHandle(std::make_shared<LanguageModel>());
        },
        .Download = [this](const Context&, std::string_view, const models::SpeechModel& model,
                           std::string_view base, const models::Progress& progress) -> Result<std::string> {
          ++downloads_;
          base_ = base;
          for (const uint64_t percent : {10, 30, 80, 100}) progress(percent * model.Size / 100, model.Size);
          std::this_thread::sleep_for(50ms);
          return Error("host said no");
        },
        .Log =
            [this](logging::Level, std::string_view, std::string_view message) {
              const std::scoped_lock lock(mutex_);
              logged_.emplace_back(message);
            }};
  }

  void Install() {
    root_.Mkdir("models");
    FILE* file = std::fopen(models::ModelPath(root_.Path(), models::DefaultModel()).c_str(), "wb");
    ASSERT_EQ(std::fseek(file, static_cast<long>(models::DefaultModel().Size - 1), SEEK_SET), 0);
    std::fputc(0, file);
    std::fclose(file);
  }

  std::vector<std::string> Logged() {
    const std::scoped_lock lock(mutex_);
    return logged_;
  }

  qv::test::TempDir root_;
  std::atomic<int> downloads_ = 0;
  std::string base_;
  std::mutex mutex_;
  std::vector<std::string> logged_;
};

TEST_F(EngineSlotTest, ARefusalStartsOneDownloadThatReportsInQuarters) {
  EngineModelSlot slot(Context::Background(), Options());
  const std::vector<float> samples(10, 0.0F);
  EXPECT_TRUE(slot.Transcribe(samples, {}).error().Message().starts_with("model: The Base (multilingual)"));
  EXPECT_FALSE(slot.Transcribe(samples, {}));
  ASSERT_TRUE(qv::test::Eventually([&] { return Logged().size() == 5; }));
  EXPECT_EQ(downloads_, 1);
  EXPECT_EQ(base_, "http://127.0.0.1:9");
  EXPECT_EQ(Logged(), (std::vector<std::string>{
                          "[Dictation] Downloading the base speech model from http://127.0.0.1:9",
                          "[Dictation] Speech model download 25%", "[Dictation] Speech model download 75%",
                          "[Dictation] Speech model download 100%",
                          "[Dictation] Model download failed: host said no"}));
}

TEST_F(EngineSlotTest, TheSavedLanguageWinsOverTheRequestOverTheSetting) {
  Install();
  auto options = Options();
  options.Language = "en";
  EngineModelSlot slot(Context::Background(), options);
  const std::vector<float> samples(10, 0.0F);
  EXPECT_EQ(slot.Transcribe(samples, "FR").value(), "fr");
  EXPECT_EQ(slot.Transcribe(samples, {}).value(), "en");
  root_.Write("models/language", "de");
  EXPECT_EQ(slot.Transcribe(samples, "fr").value(), "de");
  root_.Write("models/language", "auto");
  EXPECT_EQ(slot.Transcribe(samples, "FR").value(), "fr");
  EXPECT_EQ(downloads_, 0);
}

TEST_F(EngineSlotTest, AnIdleModelIsUnloadedOnlyAfterUse) {
  Install();
  EngineModelSlot slot(Context::Background(), Options());
  EXPECT_FALSE(slot.UnloadIfIdle(0s));
  ASSERT_TRUE(slot.Transcribe(std::vector<float>(10, 0.0F), {}));
  EXPECT_FALSE(slot.UnloadIfIdle(1h));
  EXPECT_TRUE(slot.UnloadIfIdle(0s));
  EXPECT_EQ(slot.CachedId(), "");
  EXPECT_FALSE(slot.UnloadIfIdle(0s));
  EXPECT_TRUE(slot.Shutdown());
  EXPECT_EQ(slot.Transcribe(std::vector<float>(10, 0.0F), {}).error().Message(),
            "disabled: on-device dictation is shutting down");
}

}  // namespace
}  // namespace qv::dictation::engine
