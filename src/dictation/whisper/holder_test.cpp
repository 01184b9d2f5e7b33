/*
 * Tests SpeechModelHolder with fake models and sparse files, and then the parts of the whisper
 * wrapper that need no real model. Install makes a model look downloaded, Counting supplies a
 * loader that counts its calls, and EchoModel answers with the path it was loaded from, so a test
 * can tell how often and from where the holder loaded. A Counting has to outlive the use of its
 * loader, which keeps a pointer to it.
 */
#include "dictation/whisper/holder.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictation/models/catalogue.h"
#include "support/temp_dir.h"

namespace qv::dictation::whisper {
namespace {

class EchoModel final : public LoadedSpeechModel {
 public:
  explicit EchoModel(std::string path) : path_(std::move(path)) {}
  Result<std::string> Transcribe(std::span<const float> /*samples*/,
                                 const std::optional<std::string>& /*language*/) const override {
    return path_;
  }

 private:
  std::string path_;
};

// A models folder whose files have the catalogue's sizes, sparse so that they cost nothing.
void Install(const qv::test::TempDir& root, const models::SpeechModel& model) {
  root.Mkdir("models");
  const std::string path = models::ModelPath(root.Path(), model);
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // Writing just the last byte gives the file its exact length: for a size of 1000, that is byte
  // 999. A failed assertion returns from Install alone, and the test goes on.
  ASSERT_EQ(std::fseek(file, static_cast<long>(model.Size - 1), SEEK_SET), 0);
  std::fputc(0, file);
  std::fclose(file);
}

struct Counting {
  std::atomic<int> Loads = 0;
  SpeechModelHolder::Loader Loader() {
    return [this](std::string_view path) -> Result<ModelHandle> {
      ++Loads;
      // Gives the other callers time to arrive during the first load; without it they might simply
      // find the model cached.
      std::this_thread::sleep_for(20ms);
      return ModelHandle(std::make_shared<EchoModel>(std::string(path)));
    };
  }
};

TEST(WhisperHolderTest, LoadsOnceForConcurrentCallers) {
  const qv::test::TempDir root;
  Install(root, models::DefaultModel());
  Counting counting;
  SpeechModelHolder holder(counting.Loader());
  std::vector<ModelHandle> handles(4);
  {
    // The threads join at the end of this block, before the handles are compared. The vector of
    // handles was sized in advance, so the elements they write to do not move.
    std::vector<std::jthread> callers;
    for (auto& handle : handles) callers.emplace_back([&] { handle = holder.Acquire(root.Path()).value(); });
  }
  EXPECT_EQ(counting.Loads, 1);
  for (const auto& handle : handles) EXPECT_EQ(handle, handles[0]);
  EXPECT_EQ(holder.CachedId(), "base");
}

TEST(WhisperHolderTest, FollowsTheSelectionAndKeepsTheCacheWhenTheNewOneIsMissing) {
  const qv::test::TempDir root;
  Install(root, *models::FindModel("base"));
  Install(root, *models::FindModel("small"));
  Counting counting;
  SpeechModelHolder holder(counting.Loader());
  // Held to the end of the test, so that the second model cannot be given the first one's address
  // and compare equal.
  const ModelHandle base = holder.Acquire(root.Path()).value();
  // The line end is not part of the id; the selection further down is written without one.
  root.Write("models/selected", "small\n");
  const ModelHandle small = holder.Acquire(root.Path()).value();
  EXPECT_NE(base, small);
  EXPECT_EQ(holder.CachedId(), "small");
  EXPECT_TRUE(small->Transcribe({}, {}).value().ends_with("ggml-small.bin"));

  root.Write("models/selected", "large-v3-turbo-q5");
  const auto missing = holder.Acquire(root.Path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().Message(),
      "model: The Large v3 Turbo (quantised, best) speech model is not downloaded yet \u2014 Settings \u2192 "
      "Dictation \u2192 Download. Here, a transcription that finds it missing starts its download: ask again "
      "once it is in place.");
  // The failed acquisition returned before it reached the loader, so the previous model is still
  // cached and the count stays at 2.
  EXPECT_EQ(holder.CachedId(), "small");
  EXPECT_EQ(counting.Loads, 2);
}

// A download that failed is named, with its reason, to whoever then finds the model missing, until one of
// that model succeeds; another model's failure is not this one's.
TEST(WhisperHolderTest, AMissingModelTellsWhyItsDownloadFailed) {
  const qv::test::TempDir root;
  SpeechModelHolder holder;
  const std::string missing =
      "model: The Base (multilingual) speech model is not downloaded yet \u2014 Settings \u2192 Dictation "
      "\u2192 Download. Here, ";
  holder.DownloadFailed("small", "could not reach the host");
  EXPECT_EQ(holder.Acquire(root.Path()).error().Message(),
            missing +
                "a transcription that finds it missing starts its download: ask again once it is in "
                "place.");
  // One reason lacks a final full stop and the other has it; the message has to show exactly one
  // either way.
  for (const std::string_view reason :
       {"could not reach https://models.invalid/ggml-base.bin: Could not resolve host: models.invalid",
        "The speech model download did not finish after 5 attempts (no data for 45s); it resumes on the next "
        "try."}) {
    // Replaces the record of "small", as the holder remembers one failed download at a time.
    holder.DownloadFailed("base", reason);
    EXPECT_EQ(holder.Acquire(root.Path()).error().Message(),
              fmt::format("{}its download failed: {}{} A transcription that finds it missing tries again.",
                          missing, reason, reason.ends_with('.') ? "" : "."));
  }
  holder.DownloadSucceeded("small");
  EXPECT_THAT(holder.Acquire(root.Path()).error().Message(), testing::HasSubstr("its download failed"));
  holder.DownloadSucceeded("base");
  EXPECT_THAT(holder.Acquire(root.Path()).error().Message(), testing::HasSubstr("ask again once"));
}

TEST(WhisperHolderTest, ALoadFailureIsAModelError) {
  const qv::test::TempDir root;
  Install(root, models::DefaultModel());
  SpeechModelHolder holder([](std::string_view) -> Result<ModelHandle> { return Error("bad file"); });
  const auto failed = holder.Acquire(root.Path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "model: bad file");
  EXPECT_EQ(holder.CachedId(), "");
}

TEST(WhisperHolderTest, ShutdownWaitsForOtherHandlesAndDisablesForGood) {
  const qv::test::TempDir root;
  Install(root, models::DefaultModel());
  Counting counting;
  {
    SpeechModelHolder holder(counting.Loader());
    // With nothing cached there is no handle to wait for, so this returns at once.
    EXPECT_TRUE(holder.Shutdown());
  }
  SpeechModelHolder holder(counting.Loader());
  ModelHandle kept = holder.Acquire(root.Path()).value();
  // `kept` holds the count at 2 past the 60 ms allowed, so the answer is false. The shutdown stays
  // in force all the same, as the next acquisition shows.
  EXPECT_FALSE(holder.Shutdown(60ms, 5ms));
  const auto disabled = holder.Acquire(root.Path());
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Message(), "disabled: on-device dictation is shutting down");

  SpeechModelHolder released(counting.Loader());
  ModelHandle brief = released.Acquire(root.Path()).value();
  // Lets go after about 30 ms, far inside the 10 s allowed, so that the wait ends with the handle
  // and not with the deadline.
  std::jthread letting_go([&] {
    std::this_thread::sleep_for(30ms);
    brief.reset();
  });
  EXPECT_TRUE(released.Shutdown(10s, 5ms));
}

TEST(WhisperModelTest, CleansBracketedTranscripts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" Hello world.", "Hello world."},
      {" (music)", ""},
      {"(applause) and then (music) ", ""},
      {"  [BLANK_AUDIO]", ""},
      {"[noise] hello", "[noise] hello"},
      {"(open", "(open"},
      {"", ""},
  };
  for (const auto& [joined, clean] : cases) EXPECT_EQ(CleanTranscript(joined), clean) << joined;
}

TEST(WhisperModelTest, DecodingThreads) {
  EXPECT_EQ(DecodingThreads(16), 8U);
  EXPECT_EQ(DecodingThreads(2), 2U);
  // Zero is what the standard library reports when it cannot tell the number of processors.
  EXPECT_EQ(DecodingThreads(0), 4U);
}

TEST(WhisperModelTest, RefusesPathsThatCannotBeModels) {
  const qv::test::TempDir root;
  const auto not_utf8 = LoadSpeechModel("\xff.bin");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().Message(), "the model path is not valid UTF-8");
  // The explicit length keeps the NUL and the character after it in the view; the bare literal
  // would end at "ab".
  const auto nul = LoadSpeechModel(std::string_view("ab\0c", 4));
  ASSERT_FALSE(nul);
  EXPECT_EQ(
      nul.error().Message(),
      "the speech model could not be loaded: A null byte was detected in a user-provided string. Index: 2");
  // Keeps the library's complaints about the file below out of the test output. The setting holds
  // for the whole process.
  SilenceLibraryLog();
  const auto garbage = LoadSpeechModel(root.Write("ggml-base.bin", "not a model"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message(),
            "the speech model could not be loaded: Failed to create a new whisper context.");
}

}  // namespace
}  // namespace qv::dictation::whisper
