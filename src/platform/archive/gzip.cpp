/*
 * Adapts zlib's streaming calls to Source and Sink. Reading pulls: Inflater fetches a compressed
 * block only when zlib has used up the last one. Writing pushes: Deflate hands on each piece of
 * output as soon as zlib yields it, and Close adds what zlib still holds and the trailer. Both
 * keep the z_stream at a fixed address, because zlib's internal state points back to it.
 */
#include "platform/archive/gzip.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include <zlib.h>

namespace qv::archive {
namespace {

// Adding 16 makes zlib use the gzip header and trailer instead of its own.
constexpr int kGzipWindowBits = MAX_WBITS + 16;
constexpr int kDefaultMemoryLevel = 8;
constexpr Bytef kMemberStart = 0x1F;

// zlib declares its input pointer without const but does not write through it.
Bytef* AsBytes(const char* bytes) { return reinterpret_cast<Bytef*>(const_cast<char*>(bytes)); }

class Inflater {
 public:
  explicit Inflater(Source compressed) : compressed_(std::move(compressed)) {
    if (inflateInit2(&stream_, kGzipWindowBits) != Z_OK) throw std::bad_alloc();
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { inflateEnd(&stream_); }

  // Returns 0 only for an empty buffer or at the end of the content. A header or an empty member
  // uses up input without output, so the loop goes on until a byte appears.
  Result<size_t> Read(std::span<char> buffer) {
    const auto room = static_cast<uInt>(std::min(buffer.size(), kBlockSize));
    stream_.next_out = AsBytes(buffer.data());
    stream_.avail_out = room;
    while (room > 0 && stream_.avail_out == room) {
      // Comes before the check for a further member, which has to look at the next byte.
      if (stream_.avail_in == 0) TRY(Refill());
      if (member_ended_) {
        // What follows the last member, such as a tape's padding, is not content.
        if (stream_.avail_in == 0 || *stream_.next_in != kMemberStart) break;
        // Keeps next_in and avail_in, so the next member continues from the same block.
        inflateReset(&stream_);
      }
      const int status = inflate(&stream_, Z_NO_FLUSH);
      member_ended_ = status == Z_STREAM_END;
      // There is room for output and a refill was tried, so no progress means that the input has
      // ended. Empty input ends here too.
      if (status == Z_BUF_ERROR) return Error("gzip: unexpected end of input");
      if (status != Z_OK && !member_ended_) {
        return Errorf("gzip: {}", stream_.msg != nullptr ? stream_.msg : zError(status));
      }
    }
    return size_t{room - stream_.avail_out};
  }

 private:
  Status Refill() {
    stream_.avail_in = static_cast<uInt>(TRY(compressed_(block_)));
    stream_.next_in = AsBytes(block_.data());
    return {};
  }

  Source compressed_;
  std::string block_ = std::string(kBlockSize, '\0');
  z_stream stream_{};
  bool member_ended_ = false;
};

}  // namespace

Source Gunzip(Source compressed) {
  // Shared, so copies of the returned Source continue one stream.
  return [inflater = std::make_shared<Inflater>(std::move(compressed))](std::span<char> buffer) {
    return inflater->Read(buffer);
  };
}

struct GzipWriter::State {
  Sink Compressed;
  std::string Block = std::string(kBlockSize, '\0');
  z_stream Stream{};

  Status Deflate(std::string_view bytes, int flush) {
    Stream.next_in = AsBytes(bytes.data());
    Stream.avail_in = static_cast<uInt>(bytes.size());
    do {
      Stream.next_out = AsBytes(Block.data());
      Stream.avail_out = kBlockSize;
      // zlib refuses more data once the stream is finished.
      if (deflate(&Stream, flush) == Z_STREAM_ERROR) return Error("gzip: write after close");
      if (Stream.avail_out < kBlockSize) TRY(Compressed({Block.data(), kBlockSize - Stream.avail_out}));
    } while (Stream.avail_out == 0);
    return {};
  }
};

GzipWriter::GzipWriter(Sink compressed) : state_(std::make_unique<State>()) {
  state_->Compressed = std::move(compressed);
  if (deflateInit2(&state_->Stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kDefaultMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
}

GzipWriter::~GzipWriter() { deflateEnd(&state_->Stream); }

Status GzipWriter::Write(std::string_view bytes) {
  // In pieces, so that each length fits zlib's 32-bit counter.
  for (size_t done = 0; done < bytes.size(); done += kBlockSize) {
    TRY(state_->Deflate(bytes.substr(done, kBlockSize), Z_NO_FLUSH));
  }
  return {};
}

Status GzipWriter::Close() { return state_->Deflate({}, Z_FINISH); }

Sink GzipWriter::Input() {
  return [this](std::string_view bytes) { return Write(bytes); };
}

}  // namespace qv::archive
