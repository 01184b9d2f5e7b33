#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::dictation::test {

// A WAV file of interleaved samples, as 32-bit floats or as 16-bit PCM.
std::string FloatWav(std::span<const float> samples, uint32_t rate, uint16_t channels = 1);
std::string Pcm16Wav(std::span<const float> samples, uint32_t rate, uint16_t channels = 1);

// A multipart/form-data body of (name, data) parts, with its boundary "qvb".
std::string Form(std::initializer_list<std::pair<std::string_view, std::string_view>> parts);
inline constexpr std::string_view kFormType = "multipart/form-data; boundary=qvb";

// Writes a tiny whisper.cpp model in ggml format: random weights of a real model's layout, a multilingual
// vocabulary, and a final layer norm that makes it say one word and end, whatever it hears: it transcribes
// everything to kStandInWord, trimmed. With `state` and `layers` of the base model (512, 6) it costs what
// that model costs to run.
inline constexpr std::string_view kStandInWord = " Hello";

struct StandIn {
  int32_t State = 64;
  int32_t Layers = 1;
  int32_t Heads = 1;
  // The file's exact length, reached by a long vocabulary entry, so that it passes for a catalogue model.
  uint64_t PadTo = 0;
};
void WriteStandInModel(const std::string& path, const StandIn& shape = {});

}  // namespace qv::dictation::test
