#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "os/file.h"

namespace qv::os {

inline constexpr ErrorKind kErrLineTooLong{"line too long"};

// Splits a stream into lines in linear time, holding one line at most.
//
//   os::LineReader lines(file, 16 << 20);
//   while (auto line = TRY(lines.Next())) Use(*line);
class LineReader {
 public:
  // Fills the front of the buffer and returns how much of it; 0 means the end.
  using Source = std::function<Result<size_t>(std::span<char>)>;

  explicit LineReader(Source source, size_t max_line = kNoLimit);
  // Reads from the file's position. The file must outlive the reader.
  explicit LineReader(File& file, size_t max_line = kNoLimit);

  // The next line without its "\n" or "\r\n", valid until the next call; nothing at the end. A last line
  // needs no line feed. More than `max_line` bytes before the line feed give kErrLineTooLong, and a
  // caller that goes on gets the line after that one.
  Result<std::optional<std::string_view>> Next();

  // After kErrLineTooLong, the first bytes of that line, valid until the next call.
  std::string_view LongLineStart() const {
    return inside_long_line_ ? Pending().substr(0, max_line_) : std::string_view();
  }

  // Whether the line last returned ended in a line feed.
  bool Terminated() const { return terminated_; }
  // The bytes consumed so far: after a line, the offset of the next one.
  int64_t Offset() const { return offset_; }

 private:
  std::string_view Pending() const { return std::string_view(buffer_).substr(begin_, end_ - begin_); }
  void Consume(size_t count);
  Result<bool> Fill();
  Status SkipRestOfLine();

  Source source_;
  size_t max_line_;
  std::string buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  int64_t offset_ = 0;
  bool terminated_ = false;
  bool inside_long_line_ = false;
};

}  // namespace qv::os
