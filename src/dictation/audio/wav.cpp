/*
 * Turns the bytes of a WAV file into mono floats at the file's own rate. ReadWav checks the
 * signature, walks the chunks until the data chunk, tests format and rate, then decodes and mixes
 * down. Numbers are assembled byte by byte with Little, so the result does not depend on the
 * machine's byte order.
 */
#include "dictation/audio/wav.h"

#include <bit>
#include <cstring>
#include <optional>

#include "dictation/audio/resample.h"

namespace qv::dictation::audio {
namespace {

constexpr uint16_t kPcm = 1;
constexpr uint16_t kFloat = 3;
constexpr uint32_t kMinRate = 8000;
constexpr uint32_t kMaxRate = 192000;

// The caller makes sure that sizeof(T) bytes exist at `at`. The bytes 0x80 0x3E give 0x3E80, which
// is 16000; going through unsigned char keeps a byte from 0x80 up from being sign-extended.
template <class T>
T Little(std::string_view bytes, size_t at) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(bytes[at + i])) << (8 * i));
  }
  return value;
}

// The zeros remain when no usable format chunk comes before the data, and the format test then
// reports 0/0.
struct Format {
  uint16_t Tag = 0;
  uint16_t Channels = 0;
  uint32_t Rate = 0;
  uint16_t Bits = 0;
};

}  // namespace

Result<WavAudio> ReadWav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    return Error("not a RIFF/WAVE file");
  }
  Format format;
  std::optional<std::string_view> data;
  // Positions are 64-bit so that adding a 32-bit chunk size cannot wrap. Each round advances by at
  // least the 8 header bytes, so the walk ends.
  for (uint64_t start = 12; start + 8 <= bytes.size();) {
    const std::string_view id = bytes.substr(start, 4);
    const uint32_t size = Little<uint32_t>(bytes, start + 4);
    const uint64_t body = start + 8;
    if (id == "fmt " && size >= 16 && body + 16 <= bytes.size()) {
      format = {Little<uint16_t>(bytes, body), Little<uint16_t>(bytes, body + 2),
                Little<uint32_t>(bytes, body + 4), Little<uint16_t>(bytes, body + 14)};
    } else if (id == "data") {
      // The loop condition guarantees body <= bytes.size(), so substr cannot throw; it shortens a
      // size that runs past the end.
      data = bytes.substr(body, size);
      break;
    }
    // Chunks are padded to an even length that their size leaves out: after a body of 3 bytes the
    // next header is 4 bytes on.
    start = body + size + (size % 2);
  }
  // The tests come in this order: a file without samples still names its unsupported format first.
  const bool pcm16 = format.Tag == kPcm && format.Bits == 16;
  if (!pcm16 && !(format.Tag == kFloat && format.Bits == 32)) {
    return Errorf("unsupported WAV format {}/{} bit", format.Tag, format.Bits);
  }
  if (format.Rate < kMinRate || format.Rate > kMaxRate) {
    return Errorf("unsupported sample rate {} Hz", format.Rate);
  }
  if (!data) return Error("no data chunk");

  std::vector<float> samples;
  if (pcm16) {
    samples.resize(data->size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
      // The step through int16_t restores the sign. -32768 becomes exactly -1, while 32767 stays
      // just below 1.
      samples[i] = static_cast<float>(static_cast<int16_t>(Little<uint16_t>(*data, 2 * i))) / 32768.0F;
    }
  } else {
    samples.resize(data->size() / 4);
    // The file's byte order is the machine's, so the samples are its bytes as they stand.
    if constexpr (std::endian::native == std::endian::little) {
      // memcpy must not be given a null pointer even for zero bytes, and an empty vector may
      // return one.
      if (!samples.empty()) std::memcpy(samples.data(), data->data(), samples.size() * sizeof(float));
    } else {
      for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = std::bit_cast<float>(Little<uint32_t>(*data, 4 * i));
      }
    }
  }
  if (format.Channels > 1) samples = DownmixToMono(samples, format.Channels);
  return WavAudio{.SampleRate = format.Rate, .Samples = std::move(samples)};
}

}  // namespace qv::dictation::audio
