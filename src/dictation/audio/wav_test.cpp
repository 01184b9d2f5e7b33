/*
 * Builds WAV files in memory and checks what ReadWav makes of them, then tests DownmixToMono and
 * Resampler on short sample lists. Riff wraps the output of Fmt and Chunk, and all of them write
 * their numbers through PutLittle, so a test can vary one field or the chunk order and leave the
 * rest well formed. The resampler tests compare against ramps, where a sample's value is its own
 * position, and against a single call over the whole input.
 */
#include "dictation/audio/wav.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "dictation/audio/resample.h"

namespace qv::dictation::audio {
namespace {

// Writes the low byte first and drops whatever lies above `bytes` bytes.
void PutLittle(std::string& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// `stated` replaces the size field without touching the body, which makes a chunk that claims more
// than it holds. The pad byte after an odd body is not counted in the size.
std::string Chunk(std::string_view id, std::string_view body, std::optional<uint32_t> stated = {}) {
  std::string out(id);
  PutLittle(out, stated.value_or(static_cast<uint32_t>(body.size())), 4);
  out.append(body);
  if (body.size() % 2 == 1) out.push_back('\0');
  return out;
}

std::string Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  std::string body;
  PutLittle(body, tag, 2);
  PutLittle(body, channels, 2);
  PutLittle(body, rate, 4);
  // Bytes per second, then bytes per frame: 192000 and 4 for 48 kHz stereo at 16 bits. ReadWav
  // passes over both fields.
  PutLittle(body, uint64_t{rate} * channels * bits / 8, 4);
  PutLittle(body, channels * bits / 8, 2);
  PutLittle(body, bits, 2);
  return Chunk("fmt ", body);
}

std::string Riff(std::string_view chunks) {
  std::string out = "RIFF";
  // The 4 counts the "WAVE" that follows the size field. ReadWav does not compare this size with
  // the file's length.
  PutLittle(out, 4 + chunks.size(), 4);
  return out + "WAVE" + std::string(chunks);
}

std::string Pcm16(std::initializer_list<int16_t> samples) {
  std::string out;
  for (const int16_t sample : samples) PutLittle(out, static_cast<uint16_t>(sample), 2);
  return out;
}

TEST(AudioWavTest, ReadsPcm16StereoAsMono) {
  const auto wav = ReadWav(Riff(Fmt(1, 2, 48000, 16) + Chunk("data", Pcm16({16384, -16384, 16384, 0}))));
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ(wav->SampleRate, 48000U);
  // The first frame averages 0.5 and -0.5 to 0, the second 0.5 and 0 to 0.25.
  EXPECT_EQ(wav->Samples, (std::vector<float>{0.0F, 0.25F}));
}

TEST(AudioWavTest, ReadsFloatsBitForBit) {
  std::string data;
  // 1.5 and infinity lie outside the nominal range and must come through without clamping.
  for (const float sample : {1.5F, -0.25F, std::numeric_limits<float>::infinity()}) {
    PutLittle(data, std::bit_cast<uint32_t>(sample), 4);
  }
  data.append("\x01\x02", 2);  // a partial sample is dropped
  const auto wav = ReadWav(Riff(Fmt(3, 1, 16000, 32) + Chunk("data", data)));
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ(wav->Samples, (std::vector<float>{1.5F, -0.25F, std::numeric_limits<float>::infinity()}));
  // Data too short for one sample reads as no samples, not as an error.
  for (const std::string_view short_of_one : {"", "\x01\x02"}) {
    EXPECT_EQ(
        ReadWav(Riff(Fmt(3, 1, 16000, 32) + Chunk("data", std::string(short_of_one)))).value().Samples.size(),
        0U);
  }
}

TEST(AudioWavTest, WalksPastOtherChunksAndTakesWhatATruncatedFileHolds) {
  const std::string fmt = Fmt(1, 1, 8000, 16);
  EXPECT_EQ(ReadWav(Riff(fmt + Chunk("data", ""))).value().Samples.size(), 0U);
  // An odd-sized chunk is followed by its pad byte.
  EXPECT_EQ(ReadWav(Riff(Chunk("LIST", "abc") + fmt + Chunk("data", Pcm16({3})))).value().Samples.size(), 1U);
  // A data chunk that claims more than there is, with an odd last byte.
  std::string cut_file = Riff(fmt + Chunk("data", Pcm16({1, 2}), 1000)) + "x";
  // The chunk states 1000 bytes, but only its 4 and the stray one remain; 5 / 2 gives 2 samples.
  const auto cut = ReadWav(cut_file);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Samples.size(), 2U);
  // Chunks after the data are never looked at.
  EXPECT_TRUE(ReadWav(Riff(fmt + Chunk("data", Pcm16({1})) + Fmt(1, 1, 1, 8))));
}

TEST(AudioWavTest, FailsWithItsTexts) {
  const std::string data = Chunk("data", Pcm16({1, 2}));
  // Each message is compared in full. Where the data comes before the format chunk, the walk has
  // already stopped at the data, so the format is still 0/0. The two rates lie one step outside
  // the accepted range.
  const std::pair<std::string, std::string> cases[] = {
      {"RIFF", "not a RIFF/WAVE file"},
      {"RIFF\x04\0\0\0WAVX", "not a RIFF/WAVE file"},
      {Riff(Fmt(1, 1, 16000, 8) + data), "unsupported WAV format 1/8 bit"},
      {Riff(Fmt(1, 1, 16000, 24) + data), "unsupported WAV format 1/24 bit"},
      {Riff(Fmt(1, 1, 16000, 32) + data), "unsupported WAV format 1/32 bit"},
      {Riff(Fmt(3, 1, 16000, 64) + data), "unsupported WAV format 3/64 bit"},
      {Riff(Fmt(65534, 1, 16000, 16) + data), "unsupported WAV format 65534/16 bit"},
      {Riff(data + Fmt(1, 1, 16000, 16)), "unsupported WAV format 0/0 bit"},
      {Riff(Fmt(1, 1, 7999, 16) + data), "unsupported sample rate 7999 Hz"},
      {Riff(Fmt(1, 1, 192001, 16) + data), "unsupported sample rate 192001 Hz"},
      {Riff(Fmt(1, 1, 16000, 16)), "no data chunk"},
      {Riff(Fmt(1, 1, 16000, 16) + "fmt \x10\0\0\0short"), "no data chunk"},
  };
  for (const auto& [bytes, message] : cases) {
    const auto wav = ReadWav(bytes);
    ASSERT_FALSE(wav) << message;
    EXPECT_EQ(wav.error().Message(), message);
  }
  // Both ends of the range are themselves accepted.
  EXPECT_TRUE(ReadWav(Riff(Fmt(1, 1, 8000, 16) + data)));
  EXPECT_TRUE(ReadWav(Riff(Fmt(1, 1, 192000, 16) + data)));
}

TEST(AudioResampleTest, DownmixAveragesWholeFrames) {
  // (1 + 3) / 2 and (5 + 7) / 2 give 2 and 6; the 9 has no partner and is dropped.
  EXPECT_EQ(DownmixToMono(std::vector<float>{1, 3, 5, 7, 9}, 2), (std::vector<float>{2, 6}));
  EXPECT_EQ(DownmixToMono(std::vector<float>{1, 2}, 1), (std::vector<float>{1, 2}));
  EXPECT_EQ(DownmixToMono(std::vector<float>{1, 2, 3}, 3), (std::vector<float>{2}));
}

TEST(AudioResampleTest, SixteenKilohertzPassesUnchanged) {
  Resampler resampler(16000);
  const std::vector<float> input{0.1F, 0.2F, 0.3F};
  // At 16 kHz the last sample comes out too, whereas the 48 kHz case below expects nothing from a
  // single sample.
  EXPECT_EQ(resampler.Resample(input), input);
}

TEST(AudioResampleTest, OneCallTakesThePositionsBelowTheLastSample) {
  for (const size_t n : {1U, 2U, 4U, 300U, 301U}) {
    std::vector<float> input(n);
    for (size_t i = 0; i < n; ++i) input[i] = static_cast<float>(i);
    const auto out = Resampler(48000).Resample(input);
    // At 48 kHz the step is 3, and outputs lie at 0, 3, 6 and so on strictly below n - 1, which
    // makes (n - 1) / 3 rounded up. Four samples give one output, because position 3 is the last
    // sample itself.
    ASSERT_EQ(out.size(), n <= 1 ? 0 : (n - 1 + 2) / 3) << n;
    for (size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], static_cast<float>(3 * i));
  }
  // 44.1 kHz interpolates between neighbours.
  const auto out = Resampler(44100).Resample(std::vector<float>{0, 1, 2, 3, 4, 5});
  // The step is 44100 / 16000 = 2.75625. Positions 0 and 2.75625 fit, while 5.5125 lies past the
  // last index, 5.
  ASSERT_EQ(out.size(), 2U);
  EXPECT_FLOAT_EQ(out[1], 2.75625F);
}

TEST(AudioResampleTest, ChunksGiveWhatOneCallGives) {
  std::vector<float> input(5000);
  for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.01F);
  for (const double rate : {8000.0, 22050.0, 44100.0, 48000.0}) {
    const auto whole = Resampler(rate).Resample(input);
    Resampler chunked(rate);
    std::vector<float> joined;
    // Chunk sizes run 1, 4, 13, 40 and so on, up to 701 at most, so chunk borders fall at many
    // different fractions of a step.
    for (size_t at = 0, size = 1; at < input.size(); at += size, size = size * 3 % 701 + 1) {
      const auto piece = chunked.Resample(std::span(input).subspan(at, std::min(size, input.size() - at)));
      joined.insert(joined.end(), piece.begin(), piece.end());
    }
    // The chunked position is accumulated with rounding, so a position right at the end of the
    // input may fall on the other side; one extra sample is allowed for that.
    ASSERT_GE(joined.size(), whole.size()) << rate;
    ASSERT_LE(joined.size(), whole.size() + 1) << rate;
    for (size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(joined[i], whole[i], 1e-4) << rate << " at " << i;
  }
}

}  // namespace
}  // namespace qv::dictation::audio
