#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::os {

// What a failed system call meant, whichever system reported it. Test with `err.Is(kErrNotExist)`.
inline constexpr ErrorKind kErrNotExist{"file does not exist"};
inline constexpr ErrorKind kErrExist{"file already exists"};
inline constexpr ErrorKind kErrPermission{"permission denied"};
inline constexpr ErrorKind kErrNotDir{"not a directory"};
inline constexpr ErrorKind kErrIsDir{"is a directory"};
inline constexpr ErrorKind kErrNotEmpty{"directory not empty"};
inline constexpr ErrorKind kErrCrossDevice{"not on the same volume"};
inline constexpr ErrorKind kErrInUse{"in use by another process"};
inline constexpr ErrorKind kErrBrokenPipe{"broken pipe"};
inline constexpr ErrorKind kErrInvalid{"invalid argument"};
// The volume, or this user's share of it, has no room left.
inline constexpr ErrorKind kErrNoSpace{"no space left on the disk"};
// A link, a folder, a pipe, a socket or a device where only a regular file may be opened.
inline constexpr ErrorKind kErrNotRegular{"not a regular file"};

// The detail of every SystemError.
struct SystemCode {
  int Code = 0;
  std::string Reason;
};

// The calling thread's errno, or GetLastError() on Windows.
int LastErrorCode();

// The error for a system code, with its kind attached: "open /etc/x: no such file or directory".
// `subject` is usually a path and may be empty.
Error SystemError(int code, std::string_view operation, std::string_view subject = {});

// SystemError of the call that has just failed.
inline Error LastError(std::string_view operation, std::string_view subject = {}) {
  return SystemError(LastErrorCode(), operation, subject);
}

}  // namespace qv::os
