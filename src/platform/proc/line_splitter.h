#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::proc {

// Cuts output that arrives in chunks into lines, each emitted with its line feed. An unfinished line that
// is longer than `max_line` at the end of a chunk is emitted as it is.
class LineSplitter {
 public:
  using Emit = std::function<void(std::string_view piece)>;

  LineSplitter(size_t max_line, Emit emit) : max_line_(max_line), emit_(std::move(emit)) {}

  void Write(std::string_view chunk);

  // Emits the unfinished line, if there is one.
  void Flush();

 private:
  size_t max_line_;
  Emit emit_;
  std::string unfinished_;
};

}  // namespace qv::proc
