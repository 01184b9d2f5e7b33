// The input is a WAV file uploaded for transcription.

#include <cmath>
#include <string_view>
#include <vector>

#include "dictation/audio/resample.h"
#include "dictation/audio/wav.h"
#include "fuzz/harness.h"

namespace qv::fuzz {

void Run(std::string_view input) {
  const Result<dictation::audio::WavAudio> wav = dictation::audio::ReadWav(input);
  if (!wav) {
    Require(!wav.error().Message().empty());
    return;
  }
  Require(wav->SampleRate >= 8000 && wav->SampleRate <= 192000);
  // Every sample comes from two bytes or more of the file.
  Require(wav->Samples.size() <= input.size() / 2);

  const std::vector<float> resampled = dictation::audio::Resampler(wav->SampleRate).Resample(wav->Samples);
  const double expected = static_cast<double>(wav->Samples.size()) * 16000.0 / wav->SampleRate;
  Require(static_cast<double>(resampled.size()) <= std::ceil(expected) + 1);
}

}  // namespace qv::fuzz
