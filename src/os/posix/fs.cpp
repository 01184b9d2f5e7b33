/*
 * Carries out file system operations through POSIX calls and turns their failures into Errors that
 * name the operation and the path. Operations on one path mostly pass their system call to OnPath
 * as a lambda, which leaves its results in the caller's own buffers; those on two paths go through
 * OnPaths. Both make a native copy of each path first and return early when that fails, before the
 * system call is made. ReadDir works on an open directory stream instead and asks EntryType about
 * each entry it keeps.
 */
#include "os/fs.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/path.h"
#include "os/env.h"
#include "os/posix/syscall.h"

namespace qv::os {
namespace {

// Runs a system call that takes a path and returns a negative number on failure.
Status OnPath(std::string_view operation, std::string_view path, auto&& call) {
  const std::string native = TRY(NativePath(operation, path));
  // Only a negative result is a failure, so calls that return a length, such as readlink, fit as
  // well.
  if (RetryOnInterrupt([&] { return call(native.c_str()); }) < 0) return LastError(operation, path);
  return {};
}

Status OnPaths(std::string_view operation, std::string_view first, std::string_view second,
               int (*call)(const char*, const char*)) {
  const std::string native_first = TRY(NativePath(operation, first));
  const std::string native_second = TRY(NativePath(operation, second));
  if (call(native_first.c_str(), native_second.c_str()) == 0) return {};
  // Saved before the strings are joined, since allocating may change errno.
  const int code = errno;
  return SystemError(code, operation, native_first + " " + native_second);
}

// Closes the stream on ReadDir's failure return as well as at its end.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

FileType EntryType(DIR* dir, const dirent& entry) {
  if (entry.d_type == DT_REG) return FileType::kRegular;
  if (entry.d_type == DT_DIR) return FileType::kDirectory;
  // Some file systems leave the type out of the listing.
  struct stat status{};
  // Links, pipes and sockets come here too, not only untyped entries. The link itself is examined,
  // not its target, and an entry removed since it was listed becomes kOther instead of failing the
  // whole listing.
  if (::fstatat(::dirfd(dir), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return FileType::kOther;
  return ToFileInfo(status).Type;
}

}  // namespace

Result<FileInfo> Stat(std::string_view path) {
  struct stat status{};
  TRY(OnPath("stat", path, [&](const char* name) { return ::stat(name, &status); }));
  return ToFileInfo(status);
}

// Describes a link itself where Stat follows it, so it also succeeds on a link whose target is
// gone.
Result<FileInfo> Lstat(std::string_view path) {
  struct stat status{};
  TRY(OnPath("lstat", path, [&](const char* name) { return ::lstat(name, &status); }));
  return ToFileInfo(status);
}

Result<Mode> Permissions(std::string_view path) { return TRY(Stat(path)).Perm; }

Result<Mode> Permissions(const File& file) { return TRY(file.Stat()).Perm; }

Status Chmod(std::string_view path, Mode perm) {
  return OnPath("chmod", path, [&](const char* name) { return ::chmod(name, perm); });
}

Status SetModTime(std::string_view path, Time time) {
  // Rounds down, not towards zero, because tv_nsec must not be negative: 0.25 s before the epoch
  // becomes -1 s and 750,000,000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  // The first element is the access time, which stays as it is; the second is the modification
  // time.
  const std::array<timespec, 2> times{{
      {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
      {.tv_sec = seconds.time_since_epoch().count(),
       .tv_nsec = std::chrono::nanoseconds(time - seconds).count()},
  }};
  return OnPath("set time of", path,
                [&](const char* name) { return ::utimensat(AT_FDCWD, name, times.data(), 0); });
}

Status Mkdir(std::string_view path, Mode perm) {
  return OnPath("mkdir", path, [&](const char* name) { return ::mkdir(name, perm); });
}

// Takes a file, an empty folder or a link, which goes without its target; a folder with entries
// fails.
Status Remove(std::string_view path) {
  return OnPath("remove", path, [](const char* name) { return std::remove(name); });
}

// Unlike Remove, fails on a file or a link.
Status RemoveEmptyDir(std::string_view path) {
  return OnPath("remove", path, [](const char* name) { return ::rmdir(name); });
}

// A file already at `to` is replaced in one step; a move to another file system fails.
Status RenameOnce(std::string_view from, std::string_view to) {
  return OnPaths("rename", from, to, ::rename);
}

Status Symlink(std::string_view target, std::string_view link) {
  return OnPaths("symlink", target, link, ::symlink);
}

// The target is stored as given, so a relative one is resolved from the new link's folder.
Status CopyLink(std::string_view /*from*/, std::string_view to, std::string_view target) {
  return Symlink(target, to);
}

Status HardLink(std::string_view existing, std::string_view link) {
  return OnPaths("link", existing, link, ::link);
}

Result<std::string> ReadLink(std::string_view path) {
  std::array<char, PATH_MAX> target{};
  // readlink writes no NUL; the zeroed array and the byte held back from it supply one.
  TRY(OnPath("readlink", path,
             [&](const char* name) { return ::readlink(name, target.data(), target.size() - 1); }));
  return std::string(target.data());
}

Result<std::string> Abs(std::string_view path) {
  if (path::IsAbs(path)) return path::Clean(path);
  return path::Join(TRY(Getwd()), path);
}

Result<std::string> RealPath(std::string_view path) {
  std::array<char, PATH_MAX> real{};
  // realpath reports failure by a null pointer, turned here into the negative number that OnPath
  // expects.
  TRY(OnPath("resolve", path,
             [&](const char* name) { return ::realpath(name, real.data()) != nullptr ? 0 : -1; }));
  return std::string(real.data());
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  const std::string native = TRY(NativePath("open", path));
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(native.c_str()));
  if (!dir) return LastError("open", path);

  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells which. It is
    // cleared before each call because EntryType may have set it for the entry before.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), EntryType(dir.get(), *entry)});
  }
  if (errno != 0) return LastError("list", path);
  // The system lists entries in no promised order; sorting by name makes the result repeatable.
  std::ranges::sort(entries, {}, &DirEntry::Name);
  return entries;
}

Result<uint64_t> FreeSpace(std::string_view path) {
  struct statvfs volume{};
  TRY(OnPath("free space of", path, [&](const char* name) { return ::statvfs(name, &volume); }));
  // Counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096 bytes
  // give 4,096,000. Widening first keeps the product in 64 bits.
  return uint64_t{volume.f_bavail} * volume.f_frsize;
}

bool IsWritableDir(std::string_view path) {
  const std::string name(path);
  // AT_EACCESS asks for the effective user, by whose rights a later write is judged.
  return IsDir(path) && ::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0;
}

bool IsSearchableDir(std::string_view path) {
  const std::string name(path);
  return IsDir(path) && ::access(name.c_str(), X_OK) == 0;
}

// Made absolute against the working directory first, since a relative target would be resolved
// from the link's folder.
Status FolderLink(std::string_view target, std::string_view link) { return Symlink(TRY(Abs(target)), link); }

}  // namespace qv::os
