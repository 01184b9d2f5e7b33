#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "os/error.h"
#include "os/file_info.h"
#include "os/handle.h"

namespace qv::os {

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

enum class Access { kRead, kWrite, kReadWrite, kAppend };

enum class Creation {
  kOpenExisting,
  kOpenOrCreate,
  kCreateOrTruncate,
  kCreateNew,  // Fails with kErrExist when anything has the name, even a dangling link.
};

// An open file, closed on destruction and not inherited by child processes. On Windows others may
// read, write and delete it meanwhile. Errors name the operation and the path.
class File {
 public:
  // `perm` applies only to a file that the call creates.
  static Result<File> Open(std::string_view path, Access access = Access::kRead,
                           Creation creation = Creation::kOpenExisting, Mode perm = kPublicFile);
  static Result<File> Create(std::string_view path, Mode perm = kPublicFile) {
    return Open(path, Access::kWrite, Creation::kCreateOrTruncate, perm);
  }
  static Result<File> CreateNew(std::string_view path, Mode perm = kPublicFile) {
    return Open(path, Access::kWrite, Creation::kCreateNew, perm);
  }
  static Result<File> Append(std::string_view path, Mode perm = kPublicFile) {
    return Open(path, Access::kAppend, Creation::kOpenOrCreate, perm);
  }
  // Opens `relative`, its names separated by "/", below the folder `root` to read, for a folder that
  // someone else may change meanwhile. No link is followed on the way, `root`'s own last name included, and
  // only a regular file opens; anything else is kErrNotRegular, and the call never waits for a pipe's
  // writer. "", "." and ".." are not names here.
  static Result<File> OpenBeneath(std::string_view root, std::string_view relative);

  File() = default;
  File(Handle handle, std::string path) : handle_(std::move(handle)), path_(std::move(path)) {}

  bool IsOpen() const { return static_cast<bool>(handle_); }
  const std::string& Path() const { return path_; }
  const Handle& NativeHandle() const { return handle_; }

  // Reads what is there, up to the buffer's size; 0 means the end.
  Result<size_t> Read(std::span<char> buffer);
  // Reads to the end, or `limit` bytes if that comes first.
  Result<std::string> ReadAll(size_t limit = kNoLimit);
  // Reads `length` bytes at `offset`, fewer only at the end. Threads may share a file for this. Seek
  // before the next Read: Windows moves the position.
  Result<std::string> ReadAt(int64_t offset, size_t length) const;
  Result<size_t> ReadAt(int64_t offset, std::span<char> buffer) const;

  // Writes all of `data`, unbuffered.
  Status Write(std::string_view data);

  // Moves to `offset` bytes from the start.
  Status Seek(int64_t offset);
  // Not for a file opened to append.
  Status Truncate(int64_t size);
  // Flushes to stable storage.
  Status Sync();
  Result<FileInfo> Stat() const;

  // Takes an exclusive lock on the whole file until it is closed; false when another open file holds it.
  Result<bool> TryLock();

  // Reports what the destructor would ignore; call it after writing.
  Status Close();

 private:
  // The system's half of OpenBeneath, with `relative` checked and split and `path` the two joined.
  static Result<File> OpenNamesBeneath(std::string_view root, std::span<const std::string_view> names,
                                       std::string path);
  Result<size_t> ReadSomeAt(int64_t offset, std::span<char> buffer) const;

  Handle handle_;
  std::string path_;
};

}  // namespace qv::os
