/*
 * Drives SpeechSegmenter through its public methods with frames of constant level, so that the
 * length of an utterance can be worked out by counting frames. The cases cover the minimum of
 * speech, the lead-in and tail, the moving threshold, the length limit, independence from chunk
 * sizes, and the flush.
 */
#include "dictation/audio/segmenter.h"

#include <vector>

#include <gtest/gtest.h>

namespace qv::dictation::audio {
namespace {

constexpr size_t kFrame = SpeechSegmenter::kFrameSamples;

// Frames of a constant level, whose RMS is the level itself.
std::vector<float> Frames(size_t count, float level) { return std::vector<float>(count * kFrame, level); }

std::vector<float> Concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Of the nine quiet frames the lead-in keeps the last seven, so the result is 7 + 10 + 20 = 37
// frames. The two samples compared at the end lie on either side of the border between lead-in and
// speech.
TEST(AudioSegmenterTest, TenSpeechFramesMakeAnUtteranceWithLeadInAndTail) {
  SpeechSegmenter segmenter;
  const auto utterances =
      segmenter.PushSamples(Concat({Frames(9, 0.001F), Frames(10, 0.5F), Frames(20, 0.001F)}));
  ASSERT_EQ(utterances.size(), 1U);
  EXPECT_EQ(utterances[0].size(), (7U + 10 + 20) * kFrame);
  EXPECT_EQ(utterances[0][7 * kFrame - 1], 0.001F);
  EXPECT_EQ(utterances[0][7 * kFrame], 0.5F);
}

// The twentieth quiet frame does end the utterance, but nine loud frames are one short of the
// minimum, so its samples are discarded.
TEST(AudioSegmenterTest, NineSpeechFramesAreDropped) {
  SpeechSegmenter segmenter;
  EXPECT_TRUE(segmenter.PushSamples(Concat({Frames(9, 0.5F), Frames(20, 0.0F)})).empty());
  EXPECT_FALSE(segmenter.CurrentUtterance());
}

TEST(AudioSegmenterTest, TheThresholdFollowsTheBackground) {
  // A background at 0.005 sets the floor, so 0.012 is no longer speech though above the absolute floor.
  SpeechSegmenter quiet;
  // The floor of 0.005 puts the threshold at 0.015. The frames at 0.012 therefore count as quiet
  // and raise the floor further.
  EXPECT_TRUE(quiet.PushSamples(Concat({Frames(5, 0.005F), Frames(40, 0.012F), Frames(20, 0.005F)})).empty());
  // 0.02 is above three times the floor.
  SpeechSegmenter louder;
  EXPECT_EQ(louder.PushSamples(Concat({Frames(5, 0.005F), Frames(12, 0.02F), Frames(20, 0.005F)})).size(),
            1U);
}

TEST(AudioSegmenterTest, ContinuousSpeechIsCutAtThirtySeconds) {
  SpeechSegmenter segmenter;
  // A steady level above the absolute floor from the first frame never updates the floor.
  std::vector<std::vector<float>> utterances;
  // 1000 frames of 480 samples are 480000, so each push fills exactly one utterance. No frame is
  // quiet, which leaves the size limit as the only thing that can end it.
  const auto second = Frames(1000, 0.02F);
  for (int i = 0; i < 3; ++i) {
    for (auto& utterance : segmenter.PushSamples(second)) utterances.push_back(std::move(utterance));
  }
  ASSERT_EQ(utterances.size(), 3U);
  for (const auto& utterance : utterances) EXPECT_EQ(utterance.size(), SpeechSegmenter::kMaxUtteranceSamples);
}

TEST(AudioSegmenterTest, ChunksOfAnySizeGiveTheSameUtterances) {
  // The first utterance takes 3 + 12 + 20 frames. The five quiet frames left over become the
  // lead-in of the second, which takes 5 + 11 + 20.
  const auto stream =
      Concat({Frames(3, 0.0F), Frames(12, 0.3F), Frames(25, 0.0F), Frames(11, 0.4F), Frames(21, 0)});
  SpeechSegmenter whole;
  const auto expected = whole.PushSamples(stream);
  ASSERT_EQ(expected.size(), 2U);
  SpeechSegmenter pieces;
  std::vector<std::vector<float>> got;
  // The sizes run 7, 36, 181, 906 and so on, falling on both sides of a frame's 480 samples. The +
  // 1 keeps the size from reaching 0, which would stall the loop.
  for (size_t at = 0, size = 7; at < stream.size(); at += size, size = size * 5 % 997 + 1) {
    const size_t take = std::min(size, stream.size() - at);
    for (auto& utterance : pieces.PushSamples(std::span(stream).subspan(at, take)))
      got.push_back(std::move(utterance));
  }
  EXPECT_EQ(got, expected);
}

TEST(AudioSegmenterTest, FlushEndsTheOpenUtteranceWithItsPartialFrame) {
  SpeechSegmenter segmenter;
  auto samples = Frames(10, 0.5F);
  samples.resize(samples.size() + 100, 0.25F);
  EXPECT_TRUE(segmenter.PushSamples(samples).empty());
  ASSERT_TRUE(segmenter.CurrentUtterance());
  // The 100 samples past the tenth frame are still pending, so they show up only in the flushed
  // result.
  EXPECT_EQ(segmenter.CurrentUtterance()->size(), 10 * kFrame);
  const auto flushed = segmenter.FlushUtterance();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->size(), 10 * kFrame + 100);

  SpeechSegmenter short_speech;
  EXPECT_TRUE(short_speech.PushSamples(Frames(9, 0.5F)).empty());
  EXPECT_FALSE(short_speech.CurrentUtterance());
  EXPECT_FALSE(short_speech.FlushUtterance());
}

}  // namespace
}  // namespace qv::dictation::audio
