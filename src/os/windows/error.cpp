/*
 * Turns Windows error codes into the program's errors. SystemError joins operation, subject and
 * the system's own text into one message, attaches the code and text as detail, and adds a
 * portable kind where KindOf knows one, so callers can test for the kind instead of the Windows
 * code.
 */
#include "os/error.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "os/windows/win32.h"

namespace qv::os {
namespace {

// Several codes may share a kind; null means that the error carries its text and code but no kind.
const ErrorKind* KindOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
      return &kErrNotExist;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return &kErrExist;
    case ERROR_ACCESS_DENIED:
      return &kErrPermission;
    case ERROR_DIRECTORY:
      return &kErrNotDir;
    case ERROR_DIR_NOT_EMPTY:
      return &kErrNotEmpty;
    case ERROR_NOT_SAME_DEVICE:
      return &kErrCrossDevice;
    case ERROR_SHARING_VIOLATION:
      return &kErrInUse;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return &kErrBrokenPipe;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return &kErrInvalid;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return &kErrNoSpace;
    default:
      return nullptr;
  }
}

// In English where the system has it, like the rest of the log.
std::string DescribeCode(DWORD code) {
  std::array<wchar_t, 512> text{};
  // Language 0 lets the system choose, for installations without the English messages.
  for (const DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    // No arguments are passed, so placeholders such as %1 must stay as they are.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, language,
                       text.data(), static_cast<DWORD>(text.size()), nullptr);
    if (length > 0) return Trim(FromWide({text.data(), length}));
  }
  return fmt::format("system error {}", code);
}

}  // namespace

// Call this right after the failure, as a later system call may overwrite the thread's code.
int LastErrorCode() { return static_cast<int>(GetLastError()); }

// For example, code 2 with "open" and "a.txt" reads "open a.txt: " plus the reason and gets
// kErrNotExist; an empty subject drops its space too.
Error SystemError(int code, std::string_view operation, std::string_view subject) {
  const auto native = static_cast<DWORD>(code);
  const std::string reason = DescribeCode(native);
  const Error error = Errorf("{}{}{}: {}", operation, subject.empty() ? "" : " ", subject, reason)
                          .WithDetail(SystemCode{code, reason});
  const ErrorKind* kind = KindOf(native);
  return kind != nullptr ? error.WithKind(*kind) : error;
}

}  // namespace qv::os
