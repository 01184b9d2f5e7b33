/*
 * Drives EngineModelSlot with fake loaders and a fake download, so no real model or network is
 * needed, and checks TranscriptionLimit on its own with a table. The fixture's Options supplies
 * those fakes and records log lines and download calls, while Install makes the model count as
 * present. The test that skips Install follows the path of refusal and download; those that call
 * it reach the loaded model.
 */
#include "dictation/engine/slot.h"

#include <algorithm>
#include <condition_variable>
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
  // Returns the language as its text, so a test can read off which source won; no language gives
  // "auto".
  Result<std::string> Transcribe(std::span<const float>,
                                 const std::optional<std::string>& language) const override {
    return language.value_or("auto");
  }
};

class EngineSlotTest : public ::testing::Test {
 protected:
  // The callbacks capture this, and the download runs on a thread of the slot's, so the slot must
  // be gone before the fixture. The tests keep it as a local, whose destructor joins that thread.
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
          // Written without the lock, but before the next log line takes mutex_; a test that has
          // seen that line through Logged may read it.
          base_ = base;
          for (const uint64_t percent : {10, 30, 80, 100}) progress(percent * model.Size / 100, model.Size);
          // Keeps the download running while the test's second refusal arrives, so that one finds
          // downloading_ already set.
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
    // Seeking to the last byte and writing one gives the file the catalogue's size without writing
    // its contents; the fake loader reads none of it.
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
  // Five lines are the start, 25, 75, 100 and the failure. They come from another thread, so the
  // test waits instead of comparing at once.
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
  // The slot already exists, so this shows that the saved language is read at each call, not at
  // construction.
  root_.Write("models/language", "de");
  EXPECT_EQ(slot.Transcribe(samples, "fr").value(), "de");
  root_.Write("models/language", "auto");
  EXPECT_EQ(slot.Transcribe(samples, "FR").value(), "fr");
  EXPECT_EQ(downloads_, 0);
}

TEST_F(EngineSlotTest, AnIdleModelIsUnloadedOnlyAfterUse) {
  Install();
  EngineModelSlot slot(Context::Background(), Options());
  // No transcription has stamped a last use yet, so even a zero idle time unloads nothing.
  EXPECT_FALSE(slot.UnloadIfIdle(0s));
  ASSERT_TRUE(slot.Transcribe(std::vector<float>(10, 0.0F), {}));
  EXPECT_FALSE(slot.UnloadIfIdle(1h));
  EXPECT_TRUE(slot.UnloadIfIdle(0s));
  EXPECT_EQ(slot.CachedId(), "");
  // The last use is still set; it is the empty holder that makes this false.
  EXPECT_FALSE(slot.UnloadIfIdle(0s));
  EXPECT_TRUE(slot.Shutdown());
  EXPECT_EQ(slot.Transcribe(std::vector<float>(10, 0.0F), {}).error().Message(),
            "disabled: on-device dictation is shutting down");
}

// Holds each transcription until it is let go, and counts those in progress.
class GatedModel final : public whisper::LoadedSpeechModel {
 public:
  // Waiting on changed_ releases mutex_, so further calls can enter and be counted while earlier
  // ones are held. The gate stays open once opened, so calls that arrive later pass straight
  // through.
  Result<std::string> Transcribe(std::span<const float>, const std::optional<std::string>&) const override {
    std::unique_lock lock(mutex_);
    ++running_;
    most_ = std::max(most_, running_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --running_;
    return std::string("done");
  }
  void Open() {
    const std::scoped_lock lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int Running() const {
    const std::scoped_lock lock(mutex_);
    return running_;
  }
  int Most() const {
    const std::scoped_lock lock(mutex_);
    return most_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int running_ = 0;
  mutable int most_ = 0;
  bool open_ = false;
};

TEST_F(EngineSlotTest, PastWhatTheMachineHoldsAndAShortQueueARequestIsTurnedAway) {
  Install();
  const auto model = std::make_shared<GatedModel>();
  auto options = Options();
  options.Loader = [&](std::string_view) -> Result<whisper::ModelHandle> { return model; };
  options.TranscriptionLimit = [](size_t) { return size_t{2}; };
  EngineModelSlot slot(Context::Background(), options);
  const std::vector<float> samples(10, 0.0F);
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return slot.Transcribe(samples, {}); }));
  }
  // Two run and four wait; the other two have no place and are answered at once.
  const auto answered = [&] {
    // Polling with wait_for(0s) does not block, and it leaves the result in place for get below.
    return std::ranges::count_if(
        calls, [](const auto& call) { return call.wait_for(0s) == std::future_status::ready; });
  };
  ASSERT_TRUE(qv::test::Eventually([&] { return answered() == 2 && model->Running() == 2; }));
  model->Open();
  std::vector<std::string> results;
  for (auto& call : calls) {
    Result<std::string> result = call.get();
    results.push_back(result ? *result : result.error().Message());
  }
  // Which two calls are refused depends on thread timing; sorting puts "busy" before "done" and
  // makes the comparison stable.
  std::ranges::sort(results);
  EXPECT_EQ(results, (std::vector<std::string>{"busy: every transcription place is taken — try again shortly",
                                               "busy: every transcription place is taken — try again shortly",
                                               "done", "done", "done", "done", "done", "done"}));
  EXPECT_EQ(model->Most(), 2);
  EXPECT_EQ(downloads_, 0);
}

TEST(TranscriptionLimitTest, TheLowerOfCoresAndMemory) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  constexpr uint64_t kBase = 148 << 20;
  struct Case {
    unsigned Cores;
    std::optional<uint64_t> Memory;
    uint64_t Model;
    size_t Running;
    size_t Limit;
  };
  // At eight threads each, 16 cores give 2 and 64 give 8. Unknown memory leaves the cores to
  // decide, and zero cores, which hardware_concurrency may report, still gives 1. By plain
  // division 2 GiB holds four models of 500 MiB, but the limit expected is 3.
  for (const Case& c : {
           Case{8, 64 * kGiB, kBase, 0, 1},  // Each takes eight threads.
           Case{16, 64 * kGiB, kBase, 0, 2},
           Case{64, 64 * kGiB, kBase, 0, 8},
           Case{64, std::nullopt, kBase, 0, 8},
           Case{64, 1 * kGiB, 1 * kGiB, 0, 1},  // Never none.
           Case{64, 2 * kGiB, 500 << 20, 0, 3},
           Case{64, 0, 500 << 20, 3, 2},  // The memory of those running counts as theirs.
           Case{0, 64 * kGiB, kBase, 0, 1},
       }) {
    EXPECT_EQ(TranscriptionLimit(c.Cores, c.Memory, c.Model, c.Running), c.Limit)
        << c.Cores << " cores, " << c.Model << " bytes, " << c.Running << " running";
  }
}

}  // namespace
}  // namespace qv::dictation::engine
