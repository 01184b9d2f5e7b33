#include "os/file.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os/posix/beneath.h"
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

// What open(2) says of an entry that is not a plain folder or file is told as such.
Error BeneathError(int code, const std::string& path) {
  // ELOOP: a link where O_NOFOLLOW stands; ENOTDIR: a link or a file where a folder should be; ENXIO: a
  // socket.
  if (code == ELOOP || code == ENXIO || code == ENOTDIR) return Errorf("open {}: {}", path, kErrNotRegular);
  return SystemError(code, "open", path);
}

constexpr int kBeneathFolder = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Without O_NONBLOCK, opening a pipe waits for its writer; a regular file does not mind it.
constexpr int kBeneathFile = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// False once the kernel has refused openat2: an older one lacks it, and a seccomp filter may deny it. A
// refusal of one file alone, told by a look at its folder, does not count.
std::atomic<bool> beneath_in_one_call{true};
std::atomic<internal::BeneathWay> beneath_way{internal::BeneathWay::kOneCall};

constexpr uint64_t kBeneathResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

long OpenAt2(int folder, const char* relative, uint64_t flags) {
  open_how how{};
  how.flags = flags;
  how.resolve = kBeneathResolve;
  return RetryOnInterrupt([&] { return ::syscall(SYS_openat2, folder, relative, &how, sizeof(how)); });
}

// Whether openat2 is refused as such, and not only for the file asked for: then the folder itself is refused.
bool OneCallRefused(int folder) {
  const Handle probe(static_cast<int>(OpenAt2(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)));
  return !probe && (errno == ENOSYS || errno == EPERM);
}

// The file `names` below `folder`, its names joined, in one call that resolves them all beneath it through
// no link; -1 with errno set when that fails, and -2 where that call cannot do it, for the walk.
int OpenInOneCall(int folder, std::span<const std::string_view> names) {
  if (!beneath_in_one_call.load(std::memory_order_relaxed)) return -2;
  std::string relative;
  for (const std::string_view name : names) {
    if (!relative.empty()) relative += '/';
    relative += name;
  }
  const int fd = static_cast<int>(OpenAt2(folder, relative.c_str(), kBeneathFile));
  if (fd >= 0) return fd;
  const int code = errno;
  if (code == ENOSYS || (code == EPERM && OneCallRefused(folder))) {
    beneath_in_one_call.store(false, std::memory_order_relaxed);
    return -2;
  }
  // EPERM for this file alone, such as a security module's; EAGAIN: a rename elsewhere in the tree meanwhile;
  // ENAMETOOLONG: a path longer than one call takes, which the walk takes a name at a time.
  if (code == EPERM || code == EAGAIN || code == ENAMETOOLONG) return -2;
  errno = code;
  return -1;
}

}  // namespace

namespace internal {

BeneathWay SetBeneathWay(BeneathWay way) { return beneath_way.exchange(way); }

int WalkBeneath(int folder, std::span<const std::string_view> names) {
  Handle below;
  for (size_t at = 0; at + 1 < names.size(); ++at) {
    const std::string name(names[at]);
    Handle next(RetryOnInterrupt([&] { return ::openat(folder, name.c_str(), kBeneathFolder); }));
    if (!next) {
      const int code = errno;
      below = Handle();
      errno = code;
      return -1;
    }
    below = std::move(next);
    folder = Fd(below);
  }
  const std::string name(names.back());
  const int fd =
      static_cast<int>(RetryOnInterrupt([&] { return ::openat(folder, name.c_str(), kBeneathFile); }));
  const int code = errno;
  below = Handle();
  errno = code;
  return fd;
}

}  // namespace internal

Result<File> File::OpenNamesBeneath(std::string_view root, std::span<const std::string_view> names,
                                    std::string path) {
  const std::string native_root = TRY(NativePath("open", root));
  Handle folder(RetryOnInterrupt([&] { return ::open(native_root.c_str(), kBeneathFolder); }));
  if (!folder) return BeneathError(errno, path);
  Handle file;
  const int fd = beneath_way.load(std::memory_order_relaxed) == internal::BeneathWay::kOneCall
                     ? OpenInOneCall(Fd(folder), names)
                     : -2;
  if (fd != -2) {
    if (fd < 0) return BeneathError(errno, path);
    file = Handle(fd);
  } else {
    file = Handle(internal::WalkBeneath(Fd(folder), names));
    if (!file) return BeneathError(errno, path);
  }
  struct stat info{};
  if (::fstat(Fd(file), &info) != 0) return LastError("stat", path);
  if (!S_ISREG(info.st_mode)) return Errorf("open {}: {}", path, kErrNotRegular);
  // Reads then wait as on any file. Of the flags that F_SETFL sets, the open above gave only O_NONBLOCK.
  ::fcntl(Fd(file), F_SETFL, 0);
  return File(std::move(file), std::move(path));
}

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
