/*
 * Cuts a byte stream into lines inside one buffer, of which `begin_` to `end_` is still unread.
 * Next searches that part and calls Fill for more until it finds a line feed, the limit or the
 * end. The views it returns point into the buffer, which the next Fill may move or enlarge.
 */
#include "os/line_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qv::os {
namespace {

constexpr size_t kBufferSize = size_t{64} * 1024;

}  // namespace

LineReader::LineReader(Source source, size_t max_line) : source_(std::move(source)), max_line_(max_line) {}

LineReader::LineReader(File& file, size_t max_line)
    : LineReader([&file](std::span<char> buffer) { return file.Read(buffer); }, max_line) {}

Result<std::optional<std::string_view>> LineReader::Next() {
  if (inside_long_line_) TRY(SkipRestOfLine());

  size_t length = 0;
  for (;;) {
    // Resumes where the last search ended, so no byte is searched twice.
    length = std::min(Pending().find('\n', length), Pending().size());
    terminated_ = length < Pending().size();
    if (length > max_line_) {
      // Nothing is consumed yet, so LongLineStart can still show the beginning; the next call
      // skips the rest.
      inside_long_line_ = true;
      return Error(kErrLineTooLong);
    }
    if (terminated_ || !TRY(Fill())) break;
  }
  if (Pending().empty()) return std::optional<std::string_view>();

  std::string_view line = Pending().substr(0, length);
  Consume(terminated_ ? length + 1 : length);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::optional(line);
}

void LineReader::Consume(size_t count) {
  begin_ += count;
  offset_ += static_cast<int64_t>(count);
}

Result<bool> LineReader::Fill() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= std::exchange(begin_, 0);
  }
  // Doubling keeps the total copying linear for a long line.
  if (end_ == buffer_.size()) buffer_.resize(std::max(kBufferSize, end_ * 2));
  const size_t count = TRY(source_(std::span(buffer_).subspan(end_)));
  end_ += count;
  return count > 0;
}

Status LineReader::SkipRestOfLine() {
  for (;;) {
    if (const size_t feed = Pending().find('\n'); feed != std::string_view::npos) {
      Consume(feed + 1);
      inside_long_line_ = false;
      return {};
    }
    Consume(Pending().size());
    if (!TRY(Fill())) return {};
  }
}

}  // namespace qv::os
