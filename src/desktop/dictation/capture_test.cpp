/*
 * Checks how raw capture buffers become floats and how failures of the audio system become the
 * codes the page sees. The samples are built as typed values and turned into bytes, so each
 * expectation can be worked out by hand, and no microphone or stream is involved.
 */
#include "desktop/dictation/capture.h"

#include <cstring>

#include <gtest/gtest.h>

namespace qv::dictation {
namespace {

// Copies the values as they lie in memory, so the bytes have the machine's own order. T has to be
// trivially copyable.
template <class T>
std::vector<std::byte> Bytes(std::initializer_list<T> values) {
  std::vector<std::byte> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), std::data(values), bytes.size());
  return bytes;
}

// The inputs are chosen to give fractions that a float holds exactly, so plain equality is enough.
// Signed formats divide by half their range: 16384 / 32768 is 0.5.
TEST(CaptureTest, EachAcceptedFormatBecomesFloats) {
  EXPECT_EQ(SamplesToFloat(Bytes<int16_t>({-32768, 16384, 0}), SampleFormat::kI16),
            (std::vector<float>{-1.0F, 0.5F, 0.0F}));
  // Unsigned samples have their silence at 32768, which is subtracted first: (49152 - 32768) /
  // 32768 is 0.5.
  EXPECT_EQ(SamplesToFloat(Bytes<uint16_t>({0, 32768, 49152}), SampleFormat::kU16),
            (std::vector<float>{-1.0F, 0.0F, 0.5F}));
  // I24 arrives in 32-bit integers but keeps its 24-bit scale: 4194304 / 8388608 is 0.5, where the
  // 32-bit scale would give about 0.002.
  EXPECT_EQ(SamplesToFloat(Bytes<int32_t>({-8388608, 4194304}), SampleFormat::kI24),
            (std::vector<float>{-1.0F, 0.5F}));
  EXPECT_EQ(SamplesToFloat(Bytes<int32_t>({INT32_MIN, 1 << 30}), SampleFormat::kI32),
            (std::vector<float>{-1.0F, 0.5F}));
  EXPECT_EQ(SamplesToFloat(Bytes<double>({0.25, -0.5}), SampleFormat::kF64),
            (std::vector<float>{0.25F, -0.5F}));
  EXPECT_EQ(SamplesToFloat(Bytes<float>({0.125F}), SampleFormat::kF32), (std::vector<float>{0.125F}));
  for (const SampleFormat format : {SampleFormat::kI8, SampleFormat::kU8, SampleFormat::kI64,
                                    SampleFormat::kU24, SampleFormat::kDsdU16}) {
    EXPECT_FALSE(Accepted(format)) << FormatName(format);
  }
  EXPECT_EQ(FormatName(SampleFormat::kDsdU32), "DsdU32");
  EXPECT_EQ(FormatName(SampleFormat::kI16), "I16");
}

TEST(CaptureTest, FailuresAreClassifiedByKindThenByWords) {
  using Kind = AudioFailure::Kind;
  // The first two messages hold no telling words, so the kind alone decides. The rest are matched
  // by words without regard to case, and words that match nothing give "mic-failed".
  const std::tuple<Kind, std::string, std::string> cases[] = {
      {Kind::kBusy, "whatever", "mic-in-use"},
      {Kind::kPermission, "whatever", "mic-permission"},
      {Kind::kOther, "Permission denied", "mic-permission"},
      {Kind::kOther, "App NOT AUTHORIZED", "mic-permission"},
      {Kind::kOther, "Device or resource busy", "mic-in-use"},
      {Kind::kOther, "the device is in use", "mic-in-use"},
      {Kind::kOther, "Input/output error", "mic-failed"},
  };
  for (const auto& [kind, message, code] : cases) {
    const CaptureError error = ClassifyCaptureError({.What = kind, .Message = message});
    EXPECT_EQ(error.Code, code) << message;
    EXPECT_EQ(error.Message, message);
  }
}

}  // namespace
}  // namespace qv::dictation
