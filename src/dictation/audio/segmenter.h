#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace qv::dictation::audio {

// Cuts a continuous 16 kHz stream into utterances at pauses, by the energy of 30 ms frames against a
// threshold that follows the background's level. An utterance carries up to 210 ms of the quiet before it
// and the 600 ms of quiet that ended it; one of 30 s is ended regardless.
class SpeechSegmenter {
 public:
  static constexpr size_t kFrameSamples = 480;
  static constexpr size_t kEndQuietFrames = 20;
  static constexpr size_t kMinSpeechFrames = 10;
  static constexpr size_t kMaxUtteranceSamples = 480000;
  static constexpr size_t kLeadInFrames = 7;
  static constexpr float kMinRms = 0.01F;
  static constexpr float kNoiseFactor = 3.0F;

  // The utterances that this chunk finished, in order; usually none.
  std::vector<std::vector<float>> PushSamples(std::span<const float> chunk);

  // The open utterance, once it holds enough speech to be passed on.
  std::optional<std::span<const float>> CurrentUtterance() const;

  // Ends the stream: what is left of a frame joins the open utterance, which is then ended.
  std::optional<std::vector<float>> FlushUtterance();

 private:
  void PushFrame(std::span<const float> frame, std::vector<std::vector<float>>& finished);
  std::optional<std::vector<float>> FinishUtterance();

  std::vector<float> pending_;
  std::vector<float> lead_in_;
  std::vector<float> utterance_;
  size_t speech_frames_ = 0;
  size_t quiet_frames_ = 0;
  // 0 until the first quiet frame gives an estimate.
  float noise_floor_ = 0.0F;
  bool in_speech_ = false;
};

}  // namespace qv::dictation::audio
