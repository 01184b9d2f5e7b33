#include "os/file.h"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/posix/syscall.h"

namespace qv::os {
namespace {

int Flags(Access access) {
  switch (access) {
    case Access::kRead:
      return O_RDONLY;
    case Access::kWrite:
      return O_WRONLY;
    case Access::kReadWrite:
      return O_RDWR;
    case Access::kAppend:
      return O_WRONLY | O_APPEND;
  }
  std::unreachable();
}

int Flags(Creation creation) {
  switch (creation) {
    case Creation::kOpenExisting:
      return 0;
    case Creation::kOpenOrCreate:
      return O_CREAT;
    case Creation::kCreateOrTruncate:
      return O_CREAT | O_TRUNC;
    case Creation::kCreateNew:
      return O_CREAT | O_EXCL;
  }
  std::unreachable();
}

}  // namespace

Result<File> File::Open(std::string_view path, Access access, Creation creation, Mode perm) {
  std::string native = TRY(NativePath("open", path));
  const int flags = Flags(access) | Flags(creation) | O_CLOEXEC | O_NOCTTY;
  const int fd = RetryOnInterrupt([&] { return ::open(native.c_str(), flags, perm); });
  if (fd < 0) return LastError("open", path);
  return File(Handle(fd), std::move(native));
}

Result<size_t> File::Read(std::span<char> buffer) {
  const ssize_t count = RetryOnInterrupt([&] { return ::read(Fd(handle_), buffer.data(), buffer.size()); });
  if (count < 0) return LastError("read", path_);
  return static_cast<size_t>(count);
}

Result<size_t> File::ReadSomeAt(int64_t offset, std::span<char> buffer) const {
  const ssize_t count =
      RetryOnInterrupt([&] { return ::pread(Fd(handle_), buffer.data(), buffer.size(), offset); });
  if (count < 0) return LastError("read", path_);
  return static_cast<size_t>(count);
}

Status File::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t count = RetryOnInterrupt([&] { return ::write(Fd(handle_), data.data(), data.size()); });
    if (count < 0) return LastError("write", path_);
    data.remove_prefix(static_cast<size_t>(count));
  }
  return {};
}

Status File::Seek(int64_t offset) {
  if (::lseek(Fd(handle_), offset, SEEK_SET) < 0) return LastError("seek", path_);
  return {};
}

Status File::Truncate(int64_t size) {
  if (RetryOnInterrupt([&] { return ::ftruncate(Fd(handle_), size); }) != 0) {
    return LastError("truncate", path_);
  }
  return {};
}

Status File::Sync() {
  if (RetryOnInterrupt([&] { return ::fsync(Fd(handle_)); }) != 0) return LastError("sync", path_);
  return {};
}

Result<FileInfo> File::Stat() const {
  struct stat status{};
  if (::fstat(Fd(handle_), &status) != 0) return LastError("stat", path_);
  return ToFileInfo(status);
}

Result<bool> File::TryLock() {
  if (RetryOnInterrupt([&] { return ::flock(Fd(handle_), LOCK_EX | LOCK_NB); }) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return LastError("lock", path_);
}

}  // namespace qv::os
