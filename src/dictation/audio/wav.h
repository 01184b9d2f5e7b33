#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::dictation::audio {

struct WavAudio {
  // As the file states it, 8000 to 192000.
  uint32_t SampleRate = 0;
  // Mono, nominally in [-1, 1].
  std::vector<float> Samples;
};

// Reads a RIFF/WAVE file of 16-bit PCM or 32-bit float samples, mixed down to mono. A data chunk that
// claims more than the file holds is read to the end of the file.
Result<WavAudio> ReadWav(std::string_view bytes);

}  // namespace qv::dictation::audio
