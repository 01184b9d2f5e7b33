/*
 * Converts between the Windows forms of text, paths, times and file attributes and the library's
 * own. StatHandle brings much of it together: it reads the attributes, asks for the reparse tag
 * where there is one, and has both decide the file's type.
 */
#include "os/windows/win32.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "os/error.h"

namespace qv::os {
namespace {

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

constexpr Ticks kFrom1601To1970 = std::chrono::seconds(11'644'473'600);

uint64_t Combine(DWORD high, DWORD low) { return uint64_t{high} << 32 | low; }

}  // namespace

// A failed query gives 0, which is no link's tag, so ToFileType then goes by the directory bit.
DWORD ReparseTag(const Handle& handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  return GetFileInformationByHandleEx(Raw(handle), FileAttributeTagInfo, &info, sizeof info) ? info.ReparseTag
                                                                                             : 0;
}

Status Handle::Close() {
  if (native_ != kInvalid && !CloseHandle(reinterpret_cast<HANDLE>(Release()))) return LastError("close");
  return {};
}

std::wstring ToWide(std::string_view text) {
  // UTF-16 never has more units than UTF-8 has bytes (four bytes make two units), so one call is
  // enough. That call would fail on a length of 0.
  std::wstring wide(text.size(), L'\0');
  const int size = static_cast<int>(text.size());
  if (size > 0) wide.resize(MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), size));
  return wide;
}

std::string FromWide(std::wstring_view text) {
  // A unit takes three bytes at most, and a surrogate pair takes four for its two units.
  std::string narrow(text.size() * 3, '\0');
  const int size = static_cast<int>(text.size());
  if (size > 0) {
    narrow.resize(
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), size * 3, nullptr, nullptr));
  }
  return narrow;
}

Result<std::wstring> NativePath(std::string_view operation, std::string_view path) {
  if (path.empty()) return SystemError(ERROR_PATH_NOT_FOUND, operation);
  if (path.contains('\0')) return SystemError(ERROR_INVALID_NAME, operation, path);
  std::wstring wide = ToWide(path);
  if (wide.starts_with(LR"(\\?\)") || wide.starts_with(LR"(\\.\)")) return wide;

  // A folder must leave room for a short file name, hence less than MAX_PATH.
  constexpr size_t kLongestPlain = 247;
  // The long-path prefix switches off the handling of relative paths, "." and "..", so it can only
  // go before a full path.
  const std::wstring full = QueryText(
      [&](wchar_t* text, DWORD size) { return GetFullPathNameW(wide.c_str(), size, text, nullptr); });
  if (full.size() <= kLongestPlain) return wide;
  // `\\server\share` becomes `\\?\UNC\server\share`, and `C:\folder` becomes `\\?\C:\folder`.
  return full.starts_with(LR"(\\)") ? LR"(\\?\UNC)" + full.substr(1) : LR"(\\?\)" + full;
}

Time FromFileTime(FILETIME time) {
  // Time reaches from 1678 to 2262, and a file may claim any time.
  constexpr Ticks kLimit = std::chrono::seconds(9'000'000'000);
  // Dropping the top bit keeps the value from turning negative. The clamp comes before the
  // conversion to Time, which could overflow: a zero FILETIME, in 1601, comes out as 9'000'000'000
  // seconds before 1970, in 1684.
  const Ticks ticks(static_cast<int64_t>(Combine(time.dwHighDateTime, time.dwLowDateTime) & INT64_MAX));
  return Time(std::clamp(ticks - kFrom1601To1970, -kLimit, kLimit));
}

FILETIME ToFileTime(Time time) {
  // Rounds down on both sides of 1970: 50 ns before it is tick -1, not 0, until the offset is
  // added.
  const int64_t ticks = (std::chrono::floor<Ticks>(time.time_since_epoch()) + kFrom1601To1970).count();
  return {.dwLowDateTime = static_cast<DWORD>(ticks), .dwHighDateTime = static_cast<DWORD>(ticks >> 32)};
}

// A link to a folder carries the directory bit as well, so the link test comes first.
FileType ToFileType(DWORD attributes, DWORD reparse_tag) {
  // Other reparse points, such as cloud placeholders, are files and folders in their own right.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag)) {
    return FileType::kSymlink;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileType::kDirectory : FileType::kRegular;
}

Result<FileInfo> StatHandle(const Handle& handle, std::string_view path) {
  if (const DWORD kind = GetFileType(Raw(handle)); kind == FILE_TYPE_PIPE || kind == FILE_TYPE_CHAR) {
    return FileInfo{.Type = FileType::kOther, .Perm = 0666};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(Raw(handle), &info)) return LastError("stat", path);

  const DWORD attributes = info.dwFileAttributes;
  const FileType type =
      ToFileType(attributes, (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ReparseTag(handle) : 0);
  // The read-only attribute alone decides: files get 0444 or 0666, and folders 0555 or 0777.
  const Mode access = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  FILE_BASIC_INFO basic{};
  const bool has_basic = GetFileInformationByHandleEx(Raw(handle), FileBasicInfo, &basic, sizeof basic);
  const FILETIME changed{.dwLowDateTime = basic.ChangeTime.LowPart,
                         .dwHighDateTime = static_cast<DWORD>(basic.ChangeTime.HighPart)};
  // Index is unique only within a volume, so it takes Device as well to identify a file.
  return FileInfo{.Type = type,
                  .Size = static_cast<int64_t>(Combine(info.nFileSizeHigh, info.nFileSizeLow)),
                  .Perm = type == FileType::kDirectory ? access | 0111 : access,
                  .ModTime = FromFileTime(info.ftLastWriteTime),
                  .ChangeTime = FromFileTime(has_basic ? changed : info.ftLastWriteTime),
                  .Device = info.dwVolumeSerialNumber,
                  .Index = Combine(info.nFileIndexHigh, info.nFileIndexLow)};
}

}  // namespace qv::os
