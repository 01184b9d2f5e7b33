#include "desktop/process/posix/account_testing.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os/elevation.h"

namespace qv::process::test {

Account ShellUser() {
  if (!os::IsElevated()) return {.Uid = ::getuid(), .Gid = ::getgid()};
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) ADD_FAILURE() << "the system has no user nobody";
  return nobody == nullptr ? Account{} : Account{.Uid = nobody->pw_uid, .Gid = nobody->pw_gid};
}

bool BecomeUser(const Account& account) {
  if (::getuid() == account.Uid) return true;
  return ::setgroups(0, nullptr) == 0 && ::setresgid(account.Gid, account.Gid, account.Gid) == 0 &&
         ::setresuid(account.Uid, account.Uid, account.Uid) == 0;
}

std::string RunAs(const Account& account, const std::function<std::string()>& job) {
  if (::getuid() == account.Uid) return job();
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(
      static_cast<size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  // The system's own calls, which glibc would make for every thread of the program.
  const auto restore = [&] {
    return ::syscall(SYS_setresuid, 0, 0, 0) == 0 && ::syscall(SYS_setresgid, 0, 0, 0) == 0 &&
           ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
  };
  if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
      ::syscall(SYS_setresgid, account.Gid, account.Gid, 0) != 0 ||
      ::syscall(SYS_setresuid, account.Uid, account.Uid, 0) != 0) {
    ADD_FAILURE() << "cannot become the user: " << std::strerror(errno);
    if (!restore()) std::abort();
    return {};
  }
  std::string said;
  try {
    said = job();
  } catch (...) {
    if (!restore()) std::abort();
    throw;
  }
  if (!restore()) std::abort();
  return said;
}

}  // namespace qv::process::test
