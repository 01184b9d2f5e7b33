#include "os/posix/syscall.h"

#include <algorithm>
#include <chrono>

#include <unistd.h>

#include "os/error.h"

namespace qv::os {
namespace {

FileType TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

}  // namespace

Status Handle::Close() {
  if (native_ == kInvalid) return {};
  // The descriptor is gone even after EINTR; closing again could hit another thread's file.
  if (::close(static_cast<int>(Release())) != 0 && errno != EINTR) return LastError("close");
  return {};
}

Result<std::string> NativePath(std::string_view operation, std::string_view path) {
  if (path.contains('\0')) return SystemError(EINVAL, operation, path);
  return std::string(path);
}

FileInfo ToFileInfo(const struct stat& status) {
  // The clock's nanoseconds reach from 1678 to 2262, and a file may claim any time.
  constexpr time_t kMaxSeconds = 9'000'000'000;
  const auto time_of = [&](const struct timespec& time) {
    return Time(std::chrono::seconds(std::clamp(time.tv_sec, -kMaxSeconds, kMaxSeconds)) +
                std::chrono::nanoseconds(time.tv_nsec));
  };
  return {.Type = TypeOf(status.st_mode),
          .Size = status.st_size,
          .Perm = status.st_mode & 0777,
          .ModTime = time_of(status.st_mtim),
          .ChangeTime = time_of(status.st_ctim),
          .Device = status.st_dev,
          .Index = status.st_ino};
}

}  // namespace qv::os
