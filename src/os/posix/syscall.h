#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "base/result.h"
#include "os/file_info.h"
#include "os/handle.h"

namespace qv::os {

inline int Fd(const Handle& handle) { return static_cast<int>(handle.Get()); }

// Repeats a system call that a signal interrupted.
auto RetryOnInterrupt(auto&& call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// The path as a C string. One that holds a NUL would name another file, and is refused.
Result<std::string> NativePath(std::string_view operation, std::string_view path);

FileInfo ToFileInfo(const struct stat& status);

}  // namespace qv::os
