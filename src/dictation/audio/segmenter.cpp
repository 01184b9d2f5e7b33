/*
 * Gathers samples into whole frames, judges each by its RMS against an adaptive threshold, and
 * joins loud stretches into utterances. PushSamples feeds PushFrame one frame at a time; between
 * utterances quiet frames go to a short lead-in, and while one is open loud and quiet frames alike
 * are appended to it. FinishUtterance closes it for both PushFrame and FlushUtterance and resets
 * the state. The outcome depends on earlier calls, so one object serves one stream, in order.
 */
#include "dictation/audio/segmenter.h"

#include <algorithm>
#include <cmath>

namespace qv::dictation::audio {
namespace {

float Energy(std::span<const float> frame) {
  float sum = -0.0F;
  for (const float sample : frame) sum += sample * sample;
  return std::sqrt(sum / static_cast<float>(frame.size()));
}

}  // namespace

std::vector<std::vector<float>> SpeechSegmenter::PushSamples(std::span<const float> chunk) {
  pending_.insert(pending_.end(), chunk.begin(), chunk.end());
  const size_t whole = pending_.size() - pending_.size() % kFrameSamples;
  std::vector<std::vector<float>> finished;
  const std::span<const float> frames(pending_.data(), whole);
  for (size_t at = 0; at < whole; at += kFrameSamples) PushFrame(frames.subspan(at, kFrameSamples), finished);
  // The erase waits until the frames are processed, because `frames` points into pending_.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  return finished;
}

void SpeechSegmenter::PushFrame(std::span<const float> frame, std::vector<std::vector<float>>& finished) {
  const float energy = Energy(frame);
  const float threshold = std::max(kMinRms, kNoiseFactor * noise_floor_);
  // A NaN energy compares false, so it counts as quiet.
  if (energy > threshold) {
    if (!in_speech_) {
      in_speech_ = true;
      speech_frames_ = 1;
      quiet_frames_ = 0;
      utterance_ = std::move(lead_in_);
      lead_in_.clear();
      utterance_.insert(utterance_.end(), frame.begin(), frame.end());
      return;
    }
    utterance_.insert(utterance_.end(), frame.begin(), frame.end());
    ++speech_frames_;
    quiet_frames_ = 0;
  } else {
    // The first quiet frame sets the floor outright; later ones move it by a twentieth: from
    // 0.005, a frame at 0.012 gives 0.0006 + 0.00475 = 0.00535. Loud frames leave it alone, so
    // speech does not raise its own threshold.
    noise_floor_ = noise_floor_ == 0.0F ? energy : 0.05F * energy + 0.95F * noise_floor_;
    if (!in_speech_) {
      lead_in_.insert(lead_in_.end(), frame.begin(), frame.end());
      constexpr size_t kKeep = kLeadInFrames * kFrameSamples;
      if (lead_in_.size() > kKeep) {
        lead_in_.erase(lead_in_.begin(), lead_in_.end() - static_cast<std::ptrdiff_t>(kKeep));
      }
      return;
    }
    utterance_.insert(utterance_.end(), frame.begin(), frame.end());
    ++quiet_frames_;
  }
  // The quiet frames must be consecutive, as a loud one resets their count. The size bound equals
  // 1000 frames and includes the lead-in.
  if (quiet_frames_ >= kEndQuietFrames || utterance_.size() >= kMaxUtteranceSamples) {
    if (auto utterance = FinishUtterance()) finished.push_back(std::move(*utterance));
  }
}

// The span views utterance_, so it is valid only until the next PushSamples or FlushUtterance.
// Samples still waiting in pending_ are not in it.
std::optional<std::span<const float>> SpeechSegmenter::CurrentUtterance() const {
  if (!in_speech_ || speech_frames_ < kMinSpeechFrames) return std::nullopt;
  return std::span<const float>(utterance_);
}

std::optional<std::vector<float>> SpeechSegmenter::FlushUtterance() {
  utterance_.insert(utterance_.end(), pending_.begin(), pending_.end());
  pending_.clear();
  return FinishUtterance();
}

std::optional<std::vector<float>> SpeechSegmenter::FinishUtterance() {
  const bool was_speech = in_speech_ && speech_frames_ >= kMinSpeechFrames;
  in_speech_ = false;
  speech_frames_ = 0;
  quiet_frames_ = 0;
  // A moved-from vector has unspecified contents; the clear() makes it surely empty for the next
  // utterance.
  std::vector<float> utterance = std::move(utterance_);
  utterance_.clear();
  if (!was_speech) return std::nullopt;
  return utterance;
}

}  // namespace qv::dictation::audio
