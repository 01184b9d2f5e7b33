#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qv::dictation::test {

// A WAV file of interleaved samples, as 32-bit floats or as 16-bit PCM.
std::string FloatWav(std::span<const float> samples, uint32_t rate, uint16_t channels = 1);
std::string Pcm16Wav(std::span<const float> samples, uint32_t rate, uint16_t channels = 1);

// A multipart/form-data body of (name, data) parts, with its boundary "qvb".
std::string Form(std::initializer_list<std::pair<std::string_view, std::string_view>> parts);
inline constexpr std::string_view kFormType = "multipart/form-data; boundary=qvb";

}  // namespace qv::dictation::test
