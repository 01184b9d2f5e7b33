#include "os/fs.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/scope_exit.h"
#include "os/windows/security.h"
#include "os/windows/win32.h"

// The system's headers need <windows.h> first.
#include <winioctl.h>

namespace qv::os {
namespace {

// Runs a function that takes a path and returns zero on failure.
Status OnPath(std::string_view operation, std::string_view path, auto&& call) {
  const std::wstring native = TRY(NativePath(operation, path));
  if (!call(native.c_str())) return LastError(operation, path);
  return {};
}

Status OnPaths(std::string_view operation, std::string_view first, std::string_view second, auto&& call) {
  const std::wstring native_first = TRY(NativePath(operation, first));
  const std::wstring native_second = TRY(NativePath(operation, second));
  if (call(native_first.c_str(), native_second.c_str())) return {};
  const int code = LastErrorCode();
  return SystemError(code, operation, fmt::format("{} {}", first, second));
}

// Opens a file or a folder for its attributes, which works even while another process has it to itself.
Result<Handle> OpenEntry(std::string_view operation, std::string_view path, DWORD flags = 0,
                         DWORD rights = FILE_READ_ATTRIBUTES) {
  const std::wstring native = TRY(NativePath(operation, path));
  Handle handle = Own(CreateFileW(native.c_str(), rights, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
  if (!handle) return LastError(operation, path);
  return handle;
}

bool SetReadOnly(const wchar_t* name, bool read_only) {
  const DWORD old = GetFileAttributesW(name);
  if (old == INVALID_FILE_ATTRIBUTES) return false;
  const DWORD wanted = read_only ? old | FILE_ATTRIBUTE_READONLY : old & ~FILE_ATTRIBUTE_READONLY;
  return wanted == old || SetFileAttributesW(name, wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted);
}

// Turns the extended and the kernel's form of a path into the one that people and programs expect.
std::string PlainPath(std::wstring_view name) {
  if (!name.starts_with(LR"(\\?\)") && !name.starts_with(LR"(\??\)")) return FromWide(name);
  name.remove_prefix(4);
  if (name.starts_with(LR"(UNC\)")) return "\\" + FromWide(name.substr(3));
  const bool has_drive = name.size() >= 2 && name[1] == L':';
  return (has_drive ? "" : R"(\\?\)") + FromWide(name);
}

// The layout that symbolic links and junctions share. A link's names follow one more field of flags.
struct ReparseData {
  DWORD Tag;
  WORD Length, Reserved;
  WORD TargetOffset, TargetLength, PrintOffset, PrintLength;
  wchar_t Names[MAXIMUM_REPARSE_DATA_BUFFER_SIZE / sizeof(wchar_t)];
};

// A symbolic link at `link` that reads `target`, made as one to a folder or to a file.
Status MakeSymlink(std::string_view target, std::string_view link, bool to_folder) {
  constexpr DWORD kAllowUnprivileged = 0x2;
  const DWORD flags = kAllowUnprivileged | (to_folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  const std::wstring stored = ToWide(path::FromSlash(target));
  return OnPaths("symlink", target, link, [&](const wchar_t* /*target*/, const wchar_t* name) {
    return CreateSymbolicLinkW(name, stored.c_str(), flags);
  });
}

}  // namespace

Result<FileInfo> Stat(std::string_view path) { return StatHandle(TRY(OpenEntry("stat", path)), path); }

Result<FileInfo> Lstat(std::string_view path) {
  return StatHandle(TRY(OpenEntry("lstat", path, FILE_FLAG_OPEN_REPARSE_POINT)), path);
}

Result<Mode> Permissions(std::string_view path) {
  const Mode perm = TRY(Stat(path)).Perm;
  return IsOwnerOnly(TRY(NativePath("stat", path))) ? perm & 0700 : perm;
}

Result<Mode> Permissions(const File& file) {
  const Mode perm = TRY(file.Stat()).Perm;
  return IsOwnerOnly(file.NativeHandle()) ? perm & 0700 : perm;
}

Status Chmod(std::string_view path, Mode perm) {
  if (TRY(Stat(path)).IsDir()) return {};
  const std::wstring native = TRY(NativePath("chmod", path));
  const bool owner_only = (perm & 0077) == 0;
  if (owner_only != IsOwnerOnly(native)) TRY(SetOwnerOnly(native, owner_only, path));
  if (!SetReadOnly(native.c_str(), (perm & 0200) == 0)) return LastError("chmod", path);
  return {};
}

Status SetModTime(std::string_view path, Time time) {
  const Handle handle = TRY(OpenEntry("set time of", path, 0, FILE_WRITE_ATTRIBUTES));
  const FILETIME written = ToFileTime(time);
  if (!SetFileTime(Raw(handle), nullptr, nullptr, &written)) return LastError("set time of", path);
  return {};
}

// A folder always inherits its access list: agent sandboxes run under other accounts and rely on that.
Status Mkdir(std::string_view path, Mode /*perm*/) {
  return OnPath("mkdir", path, [](const wchar_t* name) { return CreateDirectoryW(name, nullptr); });
}

Status Remove(std::string_view path) {
  return OnPath("remove", path, [](const wchar_t* name) {
    const DWORD attributes = GetFileAttributesW(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) SetReadOnly(name, false);
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(name) : DeleteFileW(name);
  });
}

Status RemoveEmptyDir(std::string_view path) {
  // The folder is held open from the look at it to its removal, so that nothing that takes its name meanwhile
  // goes instead; a link or a junction is a reparse point, opened as itself. The system removes a folder
  // only while it is empty.
  const Handle folder =
      TRY(OpenEntry("remove", path, FILE_FLAG_OPEN_REPARSE_POINT, DELETE | FILE_READ_ATTRIBUTES));
  if (!TRY(StatHandle(folder, path)).IsDir()) return Errorf("remove {}: {}", path, kErrNotDir);
  FILE_DISPOSITION_INFO removal{.DeleteFile = TRUE};
  if (!SetFileInformationByHandle(Raw(folder), FileDispositionInfo, &removal, sizeof removal)) {
    return LastError("remove", path);
  }
  return {};
}

Status RenameOnce(std::string_view from, std::string_view to) {
  return OnPaths("rename", from, to, [](const wchar_t* old_name, const wchar_t* new_name) {
    return MoveFileExW(old_name, new_name, MOVEFILE_REPLACE_EXISTING);
  });
}

Status Symlink(std::string_view target, std::string_view link) {
  return MakeSymlink(target, link,
                     IsDir(path::IsAbs(target) ? std::string(target) : path::Join(path::Dir(link), target)));
}

Status CopyLink(std::string_view from, std::string_view to, std::string_view target) {
  // The attributes of the link itself, which say whether it was made as one to a folder.
  const std::wstring source = TRY(NativePath("copy link", from));
  const DWORD attributes = GetFileAttributesW(source.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError("copy link", from);
  return MakeSymlink(target, to, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
}

Status HardLink(std::string_view existing, std::string_view link) {
  return OnPaths("link", existing, link, [](const wchar_t* old_name, const wchar_t* new_name) {
    return CreateHardLinkW(new_name, old_name, nullptr);
  });
}

Result<std::string> ReadLink(std::string_view path) {
  const Handle handle = TRY(OpenEntry("readlink", path, FILE_FLAG_OPEN_REPARSE_POINT));
  ReparseData data{};
  DWORD size = 0;
  if (!DeviceIoControl(Raw(handle), FSCTL_GET_REPARSE_POINT, nullptr, 0, &data, sizeof data, &size,
                       nullptr)) {
    return LastError("readlink", path);
  }
  const std::wstring_view names(data.Names, std::size(data.Names));
  const size_t start =
      (data.TargetOffset + (data.Tag == IO_REPARSE_TAG_SYMLINK ? sizeof(DWORD) : 0)) / sizeof(wchar_t);
  if ((data.Tag != IO_REPARSE_TAG_SYMLINK && data.Tag != IO_REPARSE_TAG_MOUNT_POINT) ||
      start > names.size()) {
    return Errorf("readlink {}: {}", path, kErrInvalid);
  }
  return PlainPath(names.substr(start, data.TargetLength / sizeof(wchar_t)));
}

Result<std::string> Abs(std::string_view path) {
  const std::wstring native = TRY(NativePath("abs", path.empty() ? "." : path));
  const std::wstring full = QueryText(
      [&](wchar_t* text, DWORD size) { return GetFullPathNameW(native.c_str(), size, text, nullptr); });
  if (full.empty()) return LastError("abs", path);
  return path::Clean(PlainPath(full));
}

Result<std::string> RealPath(std::string_view path) {
  const Handle handle = TRY(OpenEntry("resolve", path));
  const std::wstring real = QueryText(
      [&](wchar_t* text, DWORD size) { return GetFinalPathNameByHandleW(Raw(handle), text, size, 0); });
  if (real.empty()) return LastError("resolve", path);
  return path::Clean(PlainPath(real));
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  const Handle folder = TRY(OpenEntry("open", path));
  if (!TRY(StatHandle(folder, path)).IsDir()) {
    return Errorf("open {}: {}", path, kErrNotDir);
  }
  const std::wstring pattern = TRY(NativePath("open", path::Join(path, "*")));
  std::vector<DirEntry> entries;
  WIN32_FIND_DATAW found{};
  HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return entries;  // The root of an empty volume.
    return LastError("open", path);
  }
  const ScopeExit close([search] { FindClose(search); });

  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back({FromWide(name), ToFileType(found.dwFileAttributes, found.dwReserved0)});
  } while (FindNextFileW(search, &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) return LastError("list", path);
  std::ranges::sort(entries, {}, &DirEntry::Name);
  return entries;
}

Result<uint64_t> FreeSpace(std::string_view path) {
  ULARGE_INTEGER available{};
  const std::string folder = IsFile(path) ? path::Dir(path) : std::string(path);
  TRY(OnPath("free space of", folder,
             [&](const wchar_t* name) { return GetDiskFreeSpaceExW(name, &available, nullptr, nullptr); }));
  return uint64_t{available.QuadPart};
}

bool IsWritableDir(std::string_view path) {
  const auto name = NativePath("GetFileAttributesW", path);
  if (!name) return false;
  const DWORD attributes = GetFileAttributesW(name->c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

bool IsSearchableDir(std::string_view path) { return IsDir(path); }

// The junction's reparse data: the target in the "\\??\\" form for the system, then its plain form for
// display, each followed by a NUL.
Status FolderLink(std::string_view target, std::string_view link) {
  const std::string absolute = TRY(Abs(target));
  const std::wstring print = ToWide(path::FromSlash(absolute));
  const std::wstring substitute = L"\\??\\" + print;
  TRY(OnPath("mkdir", link, [](const wchar_t* name) { return CreateDirectoryW(name, nullptr); }));
  const auto name = NativePath("junction", link);
  if (!name) return name.error();
  Handle folder = Own(CreateFileW(name->c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder) {
    const Error error = LastError("junction", link);
    RemoveDirectoryW(name->c_str());
    return error;
  }
  const size_t substitute_bytes = substitute.size() * sizeof(wchar_t);
  const size_t print_bytes = print.size() * sizeof(wchar_t);
  // Tag, lengths and offsets (4 + 2 + 2 and 4 x 2), then both texts with their NULs.
  const size_t path_bytes = substitute_bytes + sizeof(wchar_t) + print_bytes + sizeof(wchar_t);
  std::vector<std::byte> buffer(8 + 8 + path_bytes);
  const auto put16 = [&](size_t at, size_t value) {
    const auto v = static_cast<uint16_t>(value);
    std::memcpy(buffer.data() + at, &v, sizeof v);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof tag);
  put16(4, 8 + path_bytes);
  put16(8, 0);
  put16(10, substitute_bytes);
  put16(12, substitute_bytes + sizeof(wchar_t));
  put16(14, print_bytes);
  std::memcpy(buffer.data() + 16, substitute.data(), substitute_bytes);
  std::memcpy(buffer.data() + 16 + substitute_bytes + sizeof(wchar_t), print.data(), print_bytes);
  DWORD returned = 0;
  if (!DeviceIoControl(Raw(folder), FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                       nullptr, 0, &returned, nullptr)) {
    const Error error = LastError("junction", link);
    // The folder is opened without sharing, so it can be removed only once it is closed; else an empty
    // folder would stay where the link was to be.
    folder.Close().Ignore();
    RemoveDirectoryW(name->c_str());
    return error;
  }
  return {};
}

}  // namespace qv::os
