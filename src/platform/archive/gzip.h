#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/archive/stream.h"

namespace qv::archive {

// The content of a gzip stream, which may have several members. Reading fails for a stream that is cut short
// or damaged; a checksum is verified when the end of its member is read.
Source Gunzip(Source compressed);

// Compresses at the default level. The stream is complete only after Close.
class GzipWriter {
 public:
  explicit GzipWriter(Sink compressed);
  ~GzipWriter();

  Status Write(std::string_view bytes);
  Status Close();

  // Write as a Sink, for as long as this writer lives.
  Sink Input();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::archive
