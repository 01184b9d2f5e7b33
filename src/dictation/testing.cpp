/*
 * Builds test input: WAV files and multipart bodies in memory, and a whisper.cpp model on disk.
 * Both WAV functions turn samples into little-endian bytes and leave the header to Wav. The model
 * is written front to back as header, mel filters, vocabulary and tensors, and each tensor carries
 * its own name and shape. A padded model is written twice, first to learn its length and then with
 * one vocabulary entry stretched to make up the difference.
 */
#include "dictation/testing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace qv::dictation::test {
namespace {

// Takes the lowest `bytes` bytes, least significant first, and drops the rest: 48000 (0xBB80) in
// four bytes is 80 BB 00 00.
void PutLittle(std::string& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string Wav(std::string_view data, uint16_t tag, uint16_t bits, uint32_t rate, uint16_t channels) {
  std::string out = "RIFF";
  // The RIFF size leaves out the first 8 bytes of the file: 4 for WAVE, 24 for the format chunk
  // and 8 for the data header make 36. No pad byte is needed, as both callers pass an even number
  // of bytes.
  PutLittle(out, 36 + data.size(), 4);
  out += "WAVEfmt ";
  PutLittle(out, 16, 4);
  PutLittle(out, tag, 2);
  PutLittle(out, channels, 2);
  PutLittle(out, rate, 4);
  // Bytes a second, then bytes a frame: two channels of 32 bits at 48000 Hz give 384000 and 8.
  // Widening `rate` first keeps the product from wrapping at 32 bits.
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
    // The upper bound is 32767/32768 because 1.0 would scale to 32768, one more than int16_t
    // holds; -1.0 gives exactly -32768.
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
    // This line break belongs to the boundary that follows, not to the data.
    body += "\r\n";
  }
  return body + "--qvb--\r\n";
}

namespace {

// IEEE half precision, rounded toward zero; enough for random weights.
uint16_t ToHalf(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t sign = (bits >> 16) & 0x8000;
  // Moves the exponent from a bias of 127 to one of 15: 1.0 has 127 and gets 15, which makes
  // 0x3C00.
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  const uint32_t mantissa = bits & 0x7FFFFF;
  // Values under 2^-14 become a signed zero instead of a subnormal, and those from 2^16 up become
  // infinity.
  if (exponent <= 0) return static_cast<uint16_t>(sign);
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7C00);
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13));
}

class ModelWriter {
 public:
  explicit ModelWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) throw std::runtime_error("cannot write " + path);
  }
  ModelWriter(const ModelWriter&) = delete;
  ModelWriter& operator=(const ModelWriter&) = delete;
  ~ModelWriter() { std::fclose(file_); }

  void Int(int32_t value) { Bytes(&value, sizeof value); }
  void Bytes(const void* data, size_t size) {
    if (std::fwrite(data, 1, size, file_) != size) throw std::runtime_error("short write");
  }

  // A tensor of random values, or of `fill` when given; F16 unless `f32`.
  void Tensor(std::string_view name, std::vector<int32_t> dims, bool f32, std::optional<float> fill = {},
              const std::function<float(size_t)>& at = nullptr) {
    size_t count = 1;
    for (const int32_t dim : dims) count *= static_cast<size_t>(dim);
    // The order whisper.cpp reads: number of dimensions, name length, type (0 for F32, 1 for F16),
    // dimensions, name, values. The dimension that varies fastest comes first, so {n, 4 * n} is 4n
    // rows of n values.
    Int(static_cast<int32_t>(dims.size()));
    Int(static_cast<int32_t>(name.size()));
    Int(f32 ? 0 : 1);
    for (const int32_t dim : dims) Int(dim);
    Bytes(name.data(), name.size());
    std::uniform_real_distribution<float> random(-0.05F, 0.05F);
    if (f32) {
      std::vector<float> values(count);
      // `at` goes before `fill`, and `fill` before chance. The argument of value_or is evaluated
      // regardless, so a filled tensor uses up random numbers too.
      for (size_t i = 0; i < count; ++i) values[i] = at ? at(i) : fill.value_or(random(engine_));
      Bytes(values.data(), values.size() * 4);
    } else {
      std::vector<uint16_t> values(count);
      for (size_t i = 0; i < count; ++i) values[i] = ToHalf(at ? at(i) : fill.value_or(random(engine_)));
      Bytes(values.data(), values.size() * 2);
    }
  }

 private:
  FILE* file_;
  std::mt19937 engine_{20261229};
};

}  // namespace

namespace {

void WriteModel(const std::string& path, const StandIn& shape, size_t padding) {
  constexpr int32_t kVocab = 51865;
  constexpr int32_t kTextTokens = 50257;
  constexpr int32_t kAudioCtx = 1500;
  constexpr int32_t kTextCtx = 448;
  constexpr int32_t kMels = 80;
  constexpr int32_t kEndToken = 50257;  // of a multilingual vocabulary
  constexpr int32_t kWordToken = 1000;
  const int32_t n = shape.State;
  ModelWriter out(path);
  out.Int(0x67676d6c);
  for (const int32_t value :
       {kVocab, kAudioCtx, n, shape.Heads, shape.Layers, kTextCtx, n, shape.Heads, shape.Layers, kMels, 1}) {
    out.Int(value);
  }
  out.Int(kMels);
  out.Int(201);
  const std::vector<float> filters(size_t{kMels} * 201, 1.0F / 201);
  out.Bytes(filters.data(), filters.size() * 4);
  // The file lists only the text tokens, 50257 of 51865; whisper.cpp names the other 1608 itself
  // as it loads.
  out.Int(kTextTokens);
  for (int32_t i = 0; i < kTextTokens; ++i) {
    // whisper.cpp looks up an entry that is exactly one space when it suppresses blanks at the
    // start, so the vocabulary has to hold one.
    std::string token = i == 220 ? " " : i == kWordToken ? std::string(kStandInWord) : fmt::format("w{}", i);
    // The length below is taken after this, so the entry still parses and each added character
    // makes the file one byte longer.
    if (i == kTextTokens - 1) token.append(padding, '~');
    out.Int(static_cast<int32_t>(token.size()));
    out.Bytes(token.data(), token.size());
  }

  const auto block = [&](std::string_view prefix, int i, bool cross) {
    const auto name = [&](std::string_view rest) { return fmt::format("{}.blocks.{}.{}", prefix, i, rest); };
    out.Tensor(name("mlp_ln.weight"), {n}, true, 1.0F);
    out.Tensor(name("mlp_ln.bias"), {n}, true, 0.0F);
    out.Tensor(name("mlp.0.weight"), {n, 4 * n}, false);
    out.Tensor(name("mlp.0.bias"), {4 * n}, true, 0.0F);
    out.Tensor(name("mlp.2.weight"), {4 * n, n}, false);
    out.Tensor(name("mlp.2.bias"), {n}, true, 0.0F);
    for (const std::string_view attn : cross ? std::vector<std::string_view>{"attn", "cross_attn"}
                                             : std::vector<std::string_view>{"attn"}) {
      out.Tensor(name(fmt::format("{}_ln.weight", attn)), {n}, true, 1.0F);
      out.Tensor(name(fmt::format("{}_ln.bias", attn)), {n}, true, 0.0F);
      out.Tensor(name(fmt::format("{}.query.weight", attn)), {n, n}, false);
      out.Tensor(name(fmt::format("{}.query.bias", attn)), {n}, true, 0.0F);
      out.Tensor(name(fmt::format("{}.key.weight", attn)), {n, n}, false);
      out.Tensor(name(fmt::format("{}.value.weight", attn)), {n, n}, false);
      out.Tensor(name(fmt::format("{}.value.bias", attn)), {n}, true, 0.0F);
      out.Tensor(name(fmt::format("{}.out.weight", attn)), {n, n}, false);
      out.Tensor(name(fmt::format("{}.out.bias", attn)), {n}, true, 0.0F);
    }
  };

  out.Tensor("encoder.positional_embedding", {n, kAudioCtx}, true);
  out.Tensor("encoder.conv1.weight", {3, kMels, n}, false);
  out.Tensor("encoder.conv1.bias", {1, n}, true, 0.0F);
  out.Tensor("encoder.conv2.weight", {3, n, n}, false);
  out.Tensor("encoder.conv2.bias", {1, n}, true, 0.0F);
  out.Tensor("encoder.ln_post.weight", {n}, true, 1.0F);
  out.Tensor("encoder.ln_post.bias", {n}, true, 0.0F);
  for (int i = 0; i < shape.Layers; ++i) block("encoder", i, false);

  out.Tensor("decoder.positional_embedding", {n, kTextCtx}, true);
  // Every step ends on the same hidden state, all ones, so the token whose embedding sums highest wins:
  // the end token, or the word where the end is not allowed yet, at the start.
  out.Tensor("decoder.token_embedding.weight", {n, kVocab}, false, std::nullopt, [&](size_t i) {
    // Values run token by token, n to each: with n = 64, values 64000 to 64063 belong to token
    // 1000. Summed over the all-ones state, the end token scores 64, the word about 57.6 and any
    // other token at most 0.384.
    const auto token = static_cast<int32_t>(i / static_cast<size_t>(n));
    if (token == kWordToken) return 0.9F;
    return token == kEndToken ? 1.0F : 0.001F * static_cast<float>((i * 2654435761U) % 7);
  });
  // A weight of zero and a bias of one discard whatever the layers computed.
  out.Tensor("decoder.ln.weight", {n}, true, 0.0F);
  out.Tensor("decoder.ln.bias", {n}, true, 1.0F);
  for (int i = 0; i < shape.Layers; ++i) block("decoder", i, true);
}

}  // namespace

void WriteStandInModel(const std::string& path, const StandIn& shape) {
  // The writer closes the file before this returns, so the length measured below is complete.
  WriteModel(path, shape, 0);
  if (shape.PadTo == 0) return;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr || std::fseek(file, 0, SEEK_END) != 0) throw std::runtime_error("cannot read " + path);
  const auto size = static_cast<uint64_t>(std::ftell(file));
  std::fclose(file);
  if (size > shape.PadTo) throw std::runtime_error("the stand-in is larger than its padded size");
  // Starts the file afresh: a model of 1000 bytes with PadTo 1500 gets 500 extra characters.
  WriteModel(path, shape, shape.PadTo - size);
}

}  // namespace qv::dictation::test
