/*
 * Turns errno values into Errors: KindOf sorts a code into a general kind, and SystemError joins
 * operation, subject and reason into the message and keeps the code as a detail. LastErrorCode
 * must be read before another call changes errno.
 */
#include "os/error.h"

#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>

namespace qv::os {
namespace {

const ErrorKind* KindOf(int code) {
  switch (code) {
    case ENOENT:
      return &kErrNotExist;
    case EEXIST:
      return &kErrExist;
    case EACCES:
    case EPERM:
      return &kErrPermission;
    case ENOTDIR:
      return &kErrNotDir;
    case EISDIR:
      return &kErrIsDir;
    case ENOTEMPTY:
      return &kErrNotEmpty;
    case EXDEV:
      return &kErrCrossDevice;
    case EBUSY:
    case ETXTBSY:
      return &kErrInUse;
    case EPIPE:
      return &kErrBrokenPipe;
    case EINVAL:
      return &kErrInvalid;
    case ENOSPC:
    case EDQUOT:
      return &kErrNoSpace;
    // A code without a kind still makes an Error, told apart only by its SystemCode.
    default:
      return nullptr;
  }
}

}  // namespace

int LastErrorCode() { return errno; }

Error SystemError(int code, std::string_view operation, std::string_view subject) {
  std::string reason = std::generic_category().message(code);
  // ENOENT for "open" and "/x" thus reads "open /x: no such file or directory". The cast matters
  // because tolower is undefined for negative values.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  const Error error = Errorf("{}{}{}: {}", operation, subject.empty() ? "" : " ", subject, reason)
                          .WithDetail(SystemCode{code, reason});
  const ErrorKind* kind = KindOf(code);
  return kind != nullptr ? error.WithKind(*kind) : error;
}

}  // namespace qv::os
