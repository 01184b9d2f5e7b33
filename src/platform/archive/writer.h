#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/archive/entry.h"
#include "platform/archive/stream.h"

namespace qv::archive {

enum class Format {
  kZip,  // With ZIP64 where a size needs it or is not known.
  kTar,  // USTAR, with PAX headers for what does not fit.
};

// How a zip holds a member. A tar does not compress; see GzipWriter.
enum class Compression { kDeflate, kStore };

// Writes an archive member by member. It is complete only after Close. A failure of the sink is returned as
// it is; where the archive library cannot be loaded, every call fails with that.
class Writer {
 public:
  Writer(Format format, Sink sink);
  ~Writer();

  // Starts a member. If it has a Size, exactly that much content must follow.
  Status Begin(const Entry& entry, Compression compression = Compression::kDeflate);
  Status Write(std::string_view content);

  // Write as a Sink, for as long as this writer lives.
  Sink Content();

  // A whole member, whose Size is that of `content`.
  Status Add(Entry entry, std::string_view content, Compression compression = Compression::kDeflate);

  Status Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::archive
