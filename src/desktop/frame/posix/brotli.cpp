/*
 * Unpacks one complete Brotli stream held in memory, collecting the output in pieces.
 */
#include <brotli/decode.h>

#include "desktop/frame/bundle.h"

namespace qv::frame {

Result<std::string> DecompressBrotli(std::string_view data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return qv::Error("cannot make a Brotli decoder");
  std::string out;
  size_t available_in = data.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
  // This starting value makes the loop run at least once, even for empty data.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[16384];
    size_t available_out = sizeof(buffer);
    uint8_t* next_out = buffer;
    result =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appends only what was written this round: 20,000 bytes of output arrive as 16,384 and then
    // 3,616.
    out.append(reinterpret_cast<const char*>(buffer), sizeof(buffer) - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Input that ends early leaves the loop asking for more input, and bytes after the end of the
  // stream stay in available_in; both are refused.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0)
    return qv::Error("the data is not complete Brotli");
  return out;
}

}  // namespace qv::frame
