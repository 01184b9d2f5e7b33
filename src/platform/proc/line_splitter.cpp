/*
 * Emits complete lines straight out of the caller's chunk and copies only the remainder, which
 * waits for the next line feed, an over-long tail or Flush.
 */
#include "platform/proc/line_splitter.h"

namespace qv::proc {

void LineSplitter::Write(std::string_view chunk) {
  for (size_t end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
    const std::string_view line = chunk.substr(0, end + 1);
    chunk.remove_prefix(line.size());
    if (unfinished_.empty()) {
      emit_(line);
    } else {
      unfinished_ += line;
      Flush();
    }
  }
  unfinished_ += chunk;
  if (unfinished_.size() > max_line_) Flush();
}

void LineSplitter::Flush() {
  // The buffer is emptied before the callback runs; the moved-out string lives until the call
  // returns.
  if (!unfinished_.empty()) emit_(std::exchange(unfinished_, {}));
}

}  // namespace qv::proc
