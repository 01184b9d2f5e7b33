/*
 * Finds a compiled-in file by name and hands it out decoded, with its media type. Find walks the
 * compressed files, passes the match to Decompress and labels the result through MediaTypeOf.
 * Nothing is cached, so each lookup decodes again.
 */
#include "desktop/splash/splash.h"

#include <memory>

#include <brotli/decode.h>

#include "base/text.h"

namespace qv::splash {
namespace {

// The endings are matched case-sensitively; any other name counts as plain bytes.
std::string_view MediaTypeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html";
  if (name.ends_with(".js")) return "text/javascript";
  return "application/octet-stream";
}

}  // namespace

Result<std::string> Decompress(std::string_view compressed) {
  // Owned by a smart pointer so that each return below frees the decoder.
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return Errorf("brotli: cannot create a decoder");
  std::string out;
  size_t available_in = compressed.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  // Each pass appends only what the decoder wrote: with 6384 of the 16384 bytes left free, 10000
  // are added.
  for (;;) {
    uint8_t buffer[16384];
    size_t available_out = sizeof(buffer);
    uint8_t* next_out = buffer;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof(buffer) - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return Errorf("brotli: data after the end of the stream");
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was given at once, so a wish for more means it ended early.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return Errorf("brotli: the stream is truncated");
    return Errorf("brotli: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
  }
}

std::optional<Asset> Find(std::string_view path) {
  // "/index.html" and "index.html" find the same file.
  const std::string_view name = TrimPrefix(path, "/");
  for (const EmbeddedFile& file : CompressedFiles()) {
    if (file.Name != name) continue;
    auto body = Decompress(file.Content);
    // The files were compressed by the build; one that does not decode is a broken build.
    if (!body) return std::nullopt;
    return Asset{.MediaType = std::string(MediaTypeOf(name)), .Body = std::move(*body)};
  }
  return std::nullopt;
}

}  // namespace qv::splash
