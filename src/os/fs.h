#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "os/error.h"
#include "os/file.h"
#include "os/file_info.h"

// The file system. Paths are UTF-8; errors name the operation and the path and carry a kind of os/error.h.
namespace qv::os {

inline constexpr ErrorKind kErrTooLarge{"file too large"};

// The whole file; kErrTooLarge when it holds more than `max_size` bytes.
Result<std::string> ReadFile(std::string_view path, size_t max_size = kNoLimit);
// The first or the last `length` bytes, or all of a shorter file.
Result<std::string> ReadHead(std::string_view path, size_t length);
Result<std::string> ReadTail(std::string_view path, size_t length);
// ReadFile and ReadHead of a regular file below a folder that someone else may change, opened as
// File::OpenBeneath opens it.
Result<std::string> ReadFileBeneath(std::string_view root, std::string_view relative,
                                    size_t max_size = kNoLimit);
Result<std::string> ReadHeadBeneath(std::string_view root, std::string_view relative, size_t length);
// File::OpenBeneath for a root that the caller may name through links of its own: where the root is a link,
// below the folder that it leads to.
Result<File> OpenBeneathRoot(std::string_view root, std::string_view relative);

// These write in place and create no folder; `perm` applies to a new file. See also platform/atomicfile.
Status WriteFile(std::string_view path, std::string_view data, Mode perm = kPublicFile);
Status AppendFile(std::string_view path, std::string_view data, Mode perm = kPublicFile);
// Copies the content over `to`. A new file gets `perm`, by default the permissions of the source.
Status CopyFileTo(std::string_view from, std::string_view to, std::optional<Mode> perm = std::nullopt);
// Writes into `to` what is left to read of `from`.
Status CopyContent(File& from, File& to);

// Stat follows symbolic links; Lstat describes the link itself.
Result<FileInfo> Stat(std::string_view path);
Result<FileInfo> Lstat(std::string_view path);

// These follow links, and are false for an empty path and on any error. A file is anything but a folder.
bool Exists(std::string_view path);
bool IsDir(std::string_view path);
bool IsFile(std::string_view path);
// This user may create files in the folder: on Windows, the folder is not marked read-only.
bool IsWritableDir(std::string_view path);
// This user may reach what lies in the folder by its name: on Windows, any folder.
bool IsSearchableDir(std::string_view path);
bool IsRegularFile(std::string_view path);

// The permission bits, which on Windows takes a look at the access list.
Result<Mode> Permissions(std::string_view path);
Result<Mode> Permissions(const File& file);
Status Chmod(std::string_view path, Mode perm);
Status SetModTime(std::string_view path, Time time);

// Mkdir fails with kErrExist when the name is taken; MkdirAll accepts a folder and creates its parents.
Status Mkdir(std::string_view path, Mode perm = kPublicDir);
Status MkdirAll(std::string_view path, Mode perm = kPublicDir);
// MkdirAll of `relative`, its names separated by "/" or the system's own separator, below a folder `root`
// that someone else may change: each name on the way is entered only where it is a folder, never through a
// link, and made where it is missing. Where one is anything else, kErrNotDir, and a ".." among them is
// kErrInvalid, found before anything is made. `root` is taken as it is. Gives the first folder that it made,
// empty where it made none: the others lie below it on the way. Where it fails, no folder that it made stays,
// unless something has been put in it since.
Result<std::string> MkdirAllBeneath(std::string_view root, std::string_view relative, Mode perm = kPublicDir);

// Removes a file, a link or an empty folder, read-only or not.
Status Remove(std::string_view path);
// Removes an empty folder and nothing else, whatever has taken its name: kErrNotDir for a file or a link,
// kErrNotEmpty for a folder that holds anything.
Status RemoveEmptyDir(std::string_view path);
// Removes a whole tree without following links; a missing path is no error. It removes what it can and
// returns the first failure. A path ending in "." or ".." and the root of a volume are refused.
Status RemoveAll(std::string_view path);

// Renames within a volume (else kErrCrossDevice), replacing a file at `to`. Windows refuses while a reader
// or a virus scanner has either file open, so there Rename keeps trying for 2 s.
Status Rename(std::string_view from, std::string_view to);
Status RenameOnce(std::string_view from, std::string_view to);

Status Symlink(std::string_view target, std::string_view link);
// A link at `to` that reads `target`, by default what the link at `from` reads, and that is of the same kind:
// on Windows a link is one to a folder or to a file, and `to` takes that from `from`. Neither target is
// looked at, nor reached.
Status CopyLink(std::string_view from, std::string_view to);
Status CopyLink(std::string_view from, std::string_view to, std::string_view target);
// A link at `link` to the folder `target`, which needs no privilege: a junction on Windows, a symbolic
// link elsewhere. `target` is made absolute.
Status FolderLink(std::string_view target, std::string_view link);
Status HardLink(std::string_view existing, std::string_view link);
Result<std::string> ReadLink(std::string_view path);

// The cleaned absolute form, from the working directory; the path need not exist.
Result<std::string> Abs(std::string_view path);
// The absolute form of an existing path with every link resolved.
Result<std::string> RealPath(std::string_view path);
// The cleaned path with the links of its longest existing part resolved and the rest appended.
std::string ResolveExisting(std::string_view path);

struct DirEntry {
  std::string Name;
  FileType Type = FileType::kOther;  // Of the entry itself: a link to a folder is kSymlink.

  bool IsDir() const { return Type == FileType::kDirectory; }
  bool IsRegular() const { return Type == FileType::kRegular; }
  bool IsSymlink() const { return Type == FileType::kSymlink; }
};

// The entries of a folder in byte order of their names.
Result<std::vector<DirEntry>> ReadDir(std::string_view path);

struct WalkEntry : DirEntry {
  std::string Path;      // The root joined with `Relative`.
  std::string Relative;  // Always separated by "/".
};

enum class WalkStep { kContinue, kSkipDir, kStop };  // kSkipDir is kContinue for anything but a folder.
enum class Unreadable { kFail, kSkip };

// Visits everything below `root`, not the root itself, in name order, a folder before its content and
// without following links. An error of `visit` ends the walk and is returned. `unreadable` decides about
// folders that cannot be listed, the root among them.
Status Walk(std::string_view root, const std::function<Result<WalkStep>(const WalkEntry&)>& visit,
            Unreadable unreadable = Unreadable::kFail);

// Create a file, open to read and write, or an owner-only folder, under a name not used before: `pattern`
// with a random number in place of its last "*", or at its end. An empty `dir` is TempRoot(). The caller
// removes them.
Result<File> CreateTemp(std::string_view dir, std::string_view pattern, Mode perm = kPrivateFile);
Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern);

// The bytes that this user may still write on the volume of `path`.
Result<uint64_t> FreeSpace(std::string_view path);

}  // namespace qv::os
