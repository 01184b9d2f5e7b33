#pragma once

#include <span>
#include <vector>

namespace qv::dictation::audio {

// The sample rate of all speech work: mono 32-bit floats, nominally in [-1, 1].
inline constexpr double kSpeechRate = 16000.0;

// Averages each frame of interleaved samples; a trailing partial frame is dropped.
std::vector<float> DownmixToMono(std::span<const float> interleaved, unsigned channels);

// Linear interpolation to 16 kHz of one stream, carried across its chunks: feeding a stream in chunks
// gives the samples of one call over the whole, but for rounding of the accumulated position.
class Resampler {
 public:
  explicit Resampler(double input_rate) : step_(input_rate / kSpeechRate) {}

  std::vector<float> Resample(std::span<const float> chunk);

 private:
  // Input samples per output sample.
  double step_;
  // Of the next output sample, in input samples from the start of the next chunk; down to -1 between
  // chunks.
  double position_ = 0.0;
  float last_sample_ = 0.0F;
};

}  // namespace qv::dictation::audio
