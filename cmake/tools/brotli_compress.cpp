// Compresses one file with Brotli at its highest quality: brotli_compress <input> <output>. Run by the
// build for the files that a program embeds compressed.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <brotli/encode.h>

int main(int argc, char** argv) {
  // Exit code 2 marks a wrong call, and 1 a file that could not be read, compressed or written.
  if (argc != 3) {
    std::fprintf(stderr, "usage: brotli_compress <input> <output>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that did not open has failbit set without eofbit and ends here, while an empty file
  // passes and is compressed like any other.
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "brotli_compress: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  // Goes in as the room in the buffer and comes back as the compressed length, the only part of
  // the buffer that is written.
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size, out.data())) {
    std::fprintf(stderr, "brotli_compress: cannot compress %s\n", argv[1]);
    return 1;
  }
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(size));
  // Closing flushes the last bytes, so a full disk shows in the stream's state before the test
  // below.
  file.close();
  if (!file) {
    std::fprintf(stderr, "brotli_compress: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
