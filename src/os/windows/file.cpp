#include "os/file.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "os/fs.h"
#include "os/windows/security.h"
#include "os/windows/win32.h"

namespace qv::os {
namespace {

DWORD Rights(Access access) {
  switch (access) {
    case Access::kRead:
      return GENERIC_READ;
    case Access::kWrite:
      return GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    case Access::kReadWrite:
      return GENERIC_READ | GENERIC_WRITE;
    case Access::kAppend:
      // Without the right to overwrite, every write goes to the end.
      return (FILE_GENERIC_WRITE & ~FILE_WRITE_DATA) | FILE_READ_ATTRIBUTES;
  }
  std::unreachable();
}

DWORD Disposition(Access access, Creation creation) {
  switch (creation) {
    case Creation::kOpenExisting:
      return OPEN_EXISTING;
    case Creation::kOpenOrCreate:
      return OPEN_ALWAYS;
    case Creation::kCreateOrTruncate:
      // CREATE_ALWAYS refuses hidden files and resets attributes, so Open truncates where it has the right.
      return access == Access::kAppend ? CREATE_ALWAYS : OPEN_ALWAYS;
    case Creation::kCreateNew:
      return CREATE_NEW;
  }
  std::unreachable();
}

DWORD Attributes(Creation creation, Mode perm) {
  const bool read_only = creation != Creation::kOpenExisting && (perm & 0200) == 0;
  return (read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL) |
         (creation == Creation::kCreateNew ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
}

// Windows answers "access denied" when the name is a folder's.
Error OpenError(int code, std::string_view path, Creation creation) {
  if (code != ERROR_ACCESS_DENIED || !IsDir(path)) return SystemError(code, "open", path);
  return Errorf("open {}: {}", path, creation == Creation::kCreateNew ? kErrExist : kErrIsDir);
}

DWORD ChunkSize(size_t size) { return static_cast<DWORD>(std::min(size, size_t{1} << 30)); }

Result<size_t> ReadChunk(const File& file, std::span<char> buffer, OVERLAPPED* position) {
  DWORD count = 0;
  if (::ReadFile(Raw(file.NativeHandle()), buffer.data(), ChunkSize(buffer.size()), &count, position)) {
    return size_t{count};
  }
  const int code = LastErrorCode();
  if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return size_t{0};
  return SystemError(code, "read", file.Path());
}

// The entry's attributes, from a handle opened with FILE_FLAG_OPEN_REPARSE_POINT.
Result<DWORD> AttributesOf(const Handle& handle, std::string_view path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(Raw(handle), &info)) return LastError("stat", path);
  return info.dwFileAttributes;
}

// What such an entry is, as Lstat tells it: a reparse point that is no link, such as a cloud placeholder, is
// a file or a folder in its own right. One whose tag cannot be told counts as a link.
FileType TypeOf(const Handle& handle, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return ToFileType(attributes, 0);
  const DWORD tag = ReparseTag(handle);
  return tag == 0 ? FileType::kSymlink : ToFileType(attributes, tag);
}

// Whether an open that went through a reparse point failed because nothing serves it as a file: no filter
// of this system handles its tag, or its data is broken.
bool IsUnservedReparsePoint(int code) {
  switch (code) {
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_INVALID_REPARSE_DATA:
    case ERROR_REPARSE_TAG_INVALID:
    case ERROR_REPARSE_TAG_MISMATCH:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<File> File::OpenNamesBeneath(std::string_view root, std::span<const std::string_view> names,
                                    std::string path) {
  // Each folder on the way is held without FILE_SHARE_DELETE, so none can be renamed or replaced by a
  // junction until the file is open.
  std::vector<Handle> held;
  std::string at(root);
  for (size_t index = 0; index < names.size(); ++index) {
    if (index > 0) {
      // A name such as "con" or "a:stream" would open a device or a stream instead.
      if (!path::IsLocal(names[index - 1]) || names[index - 1].find(':') != std::string_view::npos) {
        return Errorf("open {}: {}", path, kErrInvalid);
      }
      at = path::Join(at, names[index - 1]);
    }
    const std::wstring native = TRY(NativePath("open", at));
    Handle folder =
        Own(CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder) return LastError("open", path);
    if (TypeOf(folder, TRY(AttributesOf(folder, path))) != FileType::kDirectory) {
      return Errorf("open {}: {}", path, kErrNotRegular);
    }
    held.push_back(std::move(folder));
  }
  const std::string_view last = names.back();
  if (!path::IsLocal(last) || last.find(':') != std::string_view::npos) {
    return Errorf("open {}: {}", path, kErrInvalid);
  }
  const std::wstring native = TRY(NativePath("open", path::Join(at, last)));
  Handle file = Own(CreateFileW(native.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    // A folder, or a link to one, which is marked as a folder too, cannot be opened as a file: the system
    // refuses it as access denied.
    const int code = LastErrorCode();
    const DWORD found = GetFileAttributesW(native.c_str());
    if (code == ERROR_ACCESS_DENIED && found != INVALID_FILE_ATTRIBUTES &&
        (found & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Errorf("open {}: {}", path, kErrNotRegular);
    }
    return SystemError(code, "open", path);
  }
  const DWORD attributes = TRY(AttributesOf(file, path));
  if (GetFileType(Raw(file)) != FILE_TYPE_DISK || TypeOf(file, attributes) != FileType::kRegular) {
    return Errorf("open {}: {}", path, kErrNotRegular);
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // The handle holds the reparse point itself; its data, which a placeholder's program serves, comes
    // through an open that does not stop there. It opens the handle's file again rather than the name, where
    // a link may have been put meanwhile, and must still reach the very file that was checked. One that no
    // program serves as a file is no regular file to this call; any other failure, such as access denied or
    // a provider that is not running, keeps the system's reason.
    Handle served = Own(ReOpenFile(Raw(file), GENERIC_READ, kShareAll, 0));
    if (!served) {
      const int code = LastErrorCode();
      if (IsUnservedReparsePoint(code)) return Errorf("open {}: {}", path, kErrNotRegular);
      return SystemError(code, "open", path);
    }
    const FileInfo checked = TRY(StatHandle(file, path));
    if (GetFileType(Raw(served)) != FILE_TYPE_DISK || !TRY(StatHandle(served, path)).IsSameFile(checked)) {
      return Errorf("open {}: {}", path, kErrNotRegular);
    }
    file = std::move(served);
  }
  return File(std::move(file), std::move(path));
}

Result<File> File::Open(std::string_view path, Access access, Creation creation, Mode perm) {
  const std::wstring native = TRY(NativePath("open", path));
  LocalPtr<void> descriptor;
  if (creation != Creation::kOpenExisting && (perm & 0077) == 0) descriptor = TRY(OwnerOnlyDescriptor());
  SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};

  const DWORD disposition = Disposition(access, creation);
  Handle handle = Own(CreateFileW(native.c_str(), Rights(access), kShareAll, &security, disposition,
                                  Attributes(creation, perm), nullptr));
  const int code = LastErrorCode();
  if (!handle) return OpenError(code, path, creation);

  const bool has_old_content = creation == Creation::kCreateOrTruncate && disposition == OPEN_ALWAYS &&
                               code == ERROR_ALREADY_EXISTS && GetFileType(Raw(handle)) == FILE_TYPE_DISK;
  File file(std::move(handle), std::string(path));
  if (has_old_content) TRY(file.Truncate(0));
  return file;
}

Result<size_t> File::Read(std::span<char> buffer) { return ReadChunk(*this, buffer, nullptr); }

Result<size_t> File::ReadSomeAt(int64_t offset, std::span<char> buffer) const {
  if (offset < 0) return SystemError(ERROR_INVALID_PARAMETER, "read", path_);
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ReadChunk(*this, buffer, &position);
}

Status File::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD count = 0;
    if (!::WriteFile(Raw(handle_), data.data(), ChunkSize(data.size()), &count, nullptr)) {
      return LastError("write", path_);
    }
    data.remove_prefix(count);
  }
  return {};
}

Status File::Seek(int64_t offset) {
  if (!SetFilePointerEx(Raw(handle_), {.QuadPart = offset}, nullptr, FILE_BEGIN)) {
    return LastError("seek", path_);
  }
  return {};
}

Status File::Truncate(int64_t size) {
  FILE_END_OF_FILE_INFO end{.EndOfFile = {.QuadPart = size}};
  if (!SetFileInformationByHandle(Raw(handle_), FileEndOfFileInfo, &end, sizeof end)) {
    return LastError("truncate", path_);
  }
  return {};
}

Status File::Sync() {
  if (!FlushFileBuffers(Raw(handle_))) return LastError("sync", path_);
  return {};
}

Result<FileInfo> File::Stat() const { return StatHandle(handle_, path_); }

Result<bool> File::TryLock() {
  OVERLAPPED start{};
  if (LockFileEx(Raw(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                 &start)) {
    return true;
  }
  const int code = LastErrorCode();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return SystemError(code, "lock", path_);
}

}  // namespace qv::os
