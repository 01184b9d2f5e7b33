/*
 * Reads the end of a log through a fixed window, so memory use does not grow with the file.
 * ReadLogTail cuts and redacts the text, and TailLines splits that result, so its lines are
 * redacted too.
 */
#include "api/log_tail.h"

#include <algorithm>
#include <span>

#include "base/collections.h"
#include "base/text.h"
#include "os/error.h"
#include "os/file.h"
#include "os/fs.h"
#include "vault/redactor.h"

namespace qv::api {
namespace {

constexpr int64_t kWindowBytes = 512 << 10;

}  // namespace

Result<LogTail> ReadLogTail(std::string_view path) {
  // Tested first because some systems let a folder be opened like a file.
  if (os::IsDir(path)) return os::kErrNotExist;
  const os::File file = TRY(os::File::Open(path));
  const int64_t size = TRY(file.Stat()).Size;
  const int64_t start = std::max<int64_t>(size - kWindowBytes, 0);

  // What precedes the window is read only to recognise a secret that reaches into it.
  const int64_t margin = std::min(start, static_cast<int64_t>(vault::LongestValue()));
  const std::string text = TRY(file.ReadAt(start - margin, static_cast<size_t>(size - start + margin)));
  // The file can shrink between Stat and ReadAt, so begin is held within what was really read.
  size_t begin = std::min(static_cast<size_t>(margin), text.size());
  // When start is 0 nothing was cut and the first line stays.
  if (const size_t line_end = text.find('\n', begin); start > 0 && line_end != std::string::npos) {
    begin = line_end + 1;
  }
  return LogTail{
      .Text = vault::RedactRange(text, begin, text.size()).Text, .Size = size, .Truncated = start > 0};
}

std::vector<std::string> TailLines(std::string_view path, size_t count) {
  const LogTail tail = ReadLogTail(path).value_or(LogTail());
  // These are views into tail.Text, so the lines are copied into strings before tail goes.
  const std::vector<std::string_view> lines = Lines(TrimRight(tail.Text, "\r\n"));
  return Transform(std::span(lines).last(std::min(count, lines.size())),
                   [](std::string_view line) { return std::string(TrimRight(line, "\r")); });
}

}  // namespace qv::api
