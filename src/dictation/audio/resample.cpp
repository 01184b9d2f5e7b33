/*
 * Averages interleaved channels into one and resamples a stream chunk by chunk with linear
 * interpolation, carrying the read position and the last sample over so that chunk borders leave
 * no gap.
 */
#include "dictation/audio/resample.h"

#include <cmath>
#include <limits>

namespace qv::dictation::audio {

std::vector<float> DownmixToMono(std::span<const float> interleaved, unsigned channels) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  std::vector<float> mono(interleaved.size() / channels);
  const auto divisor = static_cast<float>(channels);
  for (size_t frame = 0; frame < mono.size(); ++frame) {
    // Adding to -0.0 returns the other operand unchanged, so a frame of -0.0 samples keeps its
    // sign; +0.0 would lose it.
    float sum = -0.0F;
    for (unsigned channel = 0; channel < channels; ++channel) sum += interleaved[frame * channels + channel];
    mono[frame] = sum / divisor;
  }
  return mono;
}

std::vector<float> Resampler::Resample(std::span<const float> chunk) {
  if (std::abs(step_ - 1.0) < std::numeric_limits<double>::epsilon()) return {chunk.begin(), chunk.end()};
  const auto n = static_cast<double>(chunk.size());
  std::vector<float> out;
  out.reserve(static_cast<size_t>(std::floor(n / step_)) + 1);
  const auto at = [&](int64_t i) { return i < 0 ? last_sample_ : chunk[static_cast<size_t>(i)]; };
  for (; position_ < n - 1; position_ += step_) {
    const auto i = static_cast<int64_t>(std::floor(position_));
    const float s0 = at(i);
    const float s1 = at(i + 1);
    const auto f = static_cast<float>(position_ - static_cast<double>(i));
    out.push_back(s0 + (s1 - s0) * f);
  }
  // Rebased to the next chunk, where -1 means last_sample_: with step 2 and three samples,
  // position 0 gives an output, 2 stops the loop, and 2 - 3 = -1.
  position_ -= n;
  if (!chunk.empty()) last_sample_ = chunk.back();
  return out;
}

}  // namespace qv::dictation::audio
