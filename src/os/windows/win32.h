#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <memory>
#include <string>
#include <string_view>

#include <windows.h>

#include "base/clock.h"
#include "base/result.h"
#include "os/file_info.h"
#include "os/handle.h"

// These macros would rename functions of ours; the system's are always called by their W names.
#undef CreateSymbolicLink
#undef GetMessage
#undef GetUserName

namespace qv::os {

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline HANDLE Raw(const Handle& handle) { return reinterpret_cast<HANDLE>(handle.Get()); }

// Takes ownership. Both of the system's failure values, null and INVALID_HANDLE_VALUE, give an empty handle.
inline Handle Own(HANDLE raw) {
  return raw == nullptr ? Handle() : Handle(reinterpret_cast<Handle::Native>(raw));
}

// Memory that the system allocated for the caller with LocalAlloc.
struct LocalDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};
template <class T>
using LocalPtr = std::unique_ptr<T, LocalDeleter>;

// UTF-8 to UTF-16 and back; what is invalid becomes U+FFFD.
std::wstring ToWide(std::string_view text);
std::string FromWide(std::wstring_view text);

// The path for a W function, in the extended form when it is too long for the plain one. A path that
// holds a NUL would name another file, and is refused.
Result<std::wstring> NativePath(std::string_view operation, std::string_view path);

// Calls `query(buffer, capacity)`, a function in the manner of GetCurrentDirectoryW, with a buffer that
// grows until the answer fits. Empty when the query fails.
std::wstring QueryText(auto&& query) {
  std::wstring text(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = query(text.data(), static_cast<DWORD>(text.size()));
    const bool fits = length < text.size();
    text.resize(fits ? length : size_t{length} * 2);
    if (fits) return text;
  }
}

Time FromFileTime(FILETIME time);
FILETIME ToFileTime(Time time);
FileType ToFileType(DWORD attributes, DWORD reparse_tag);
// The tag of the reparse point that `handle` opened with FILE_FLAG_OPEN_REPARSE_POINT; 0 when it tells none.
DWORD ReparseTag(const Handle& handle);

// Describes an open file; `path` is for the error.
Result<FileInfo> StatHandle(const Handle& handle, std::string_view path);

}  // namespace qv::os
