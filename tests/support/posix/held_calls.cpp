/*
 * Installs a seccomp filter that makes chosen calls wait on a listener descriptor, and sends the
 * answer that ends such a wait.
 */
#include "support/posix/held_calls.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::test {

int HoldCalls(std::span<const sock_filter> program) {
  sock_fprog filter{.len = static_cast<unsigned short>(program.size()),
                    .filter = const_cast<sock_filter*>(program.data())};
  // Without CAP_SYS_ADMIN a thread may install a filter only after this; it stays set even if the
  // filter is then refused.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -errno;
  const long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
  return fd < 0 ? -errno : static_cast<int>(fd);
}

void AnswerHeldCall(int listener, uint64_t id, std::optional<int> result) {
  seccomp_notif_resp answer{.id = id, .val = 0, .error = 0, .flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE};
  if (result) {
    // The kernel rejects the continue flag beside a nonzero value or error.
    answer.flags = 0;
    if (*result < 0) {
      // The kernel takes the error negative: with -EACCES the held call fails with errno EACCES.
      answer.error = *result;
    } else {
      answer.val = *result;
    }
  }
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer) != 0 && errno != ENOENT)
    ADD_FAILURE() << "seccomp: " << std::strerror(errno);
}

}  // namespace qv::test
