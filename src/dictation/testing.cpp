#include "dictation/testing.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

namespace qv::dictation::test {
namespace {

void PutLittle(std::string& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string Wav(std::string_view data, uint16_t tag, uint16_t bits, uint32_t rate, uint16_t channels) {
  std::string out = "RIFF";
  PutLittle(out, 36 + data.size(), 4);
  out += "WAVEfmt ";
  PutLittle(out, 16, 4);
  PutLittle(out, tag, 2);
  PutLittle(out, channels, 2);
  PutLittle(out, rate, 4);
  PutLittle(out, uint64_t{rate} * channels * bits / 8, 4);
  PutLittle(out, channels * bits / 8, 2);
  PutLittle(out, bits, 2);
  out += "data";
  PutLittle(out, data.size(), 4);
  out += data;
  return out;
}

}  // namespace

std::string FloatWav(std::span<const float> samples, uint32_t rate, uint16_t channels) {
  std::string data;
  data.reserve(samples.size() * 4);
  for (const float sample : samples) PutLittle(data, std::bit_cast<uint32_t>(sample), 4);
  return Wav(data, 3, 32, rate, channels);
}

std::string Pcm16Wav(std::span<const float> samples, uint32_t rate, uint16_t channels) {
  std::string data;
  data.reserve(samples.size() * 2);
  for (const float sample : samples) {
    const auto value = static_cast<int16_t>(std::lround(std::clamp(sample, -1.0F, 32767.0F / 32768) * 32768));
    PutLittle(data, static_cast<uint16_t>(value), 2);
  }
  return Wav(data, 1, 16, rate, channels);
}

std::string Form(std::initializer_list<std::pair<std::string_view, std::string_view>> parts) {
  std::string body = "preamble\r\n";
  for (const auto& [name, data] : parts) {
    body += fmt::format("--qvb\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", name);
    body += data;
    body += "\r\n";
  }
  return body + "--qvb--\r\n";
}

}  // namespace qv::dictation::test
