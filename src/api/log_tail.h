#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The end of a log file as routes may show it: at most its last 512 KiB, redacted.
namespace qv::api {

struct LogTail {
  std::string Text;  // Begins with a whole line, unless there is only the end of one.
  int64_t Size = 0;  // Of the whole file.
  bool Truncated = false;
};

// A folder counts as missing: os::kErrNotExist.
Result<LogTail> ReadLogTail(std::string_view path);

// The last `count` lines without their ends, oldest first. None when the file cannot be read.
std::vector<std::string> TailLines(std::string_view path, size_t count);

}  // namespace qv::api
