/*
 * Lets tests that run as the administrator act as an ordinary user, either for good in a forked
 * child or for one job on the current thread. Both ways do nothing to the ids when the process
 * already runs as that user.
 */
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
#include "support/accounts.h"

namespace qv::process::test {

namespace {

// The named account where the tests run as the administrator; the tests' own user otherwise.
Account OrdinaryAccount(const qv::test::Account& named) {
  if (!os::IsElevated()) return {.Uid = ::getuid(), .Gid = ::getgid()};
  const std::string name(named.User);
  const passwd* account = ::getpwnam(name.c_str());
  if (account == nullptr) ADD_FAILURE() << "the system has no user " << name;
  return account == nullptr ? Account{} : Account{.Uid = account->pw_uid, .Gid = account->pw_gid};
}

}  // namespace

Account ShellUser() { return OrdinaryAccount(qv::test::kOrdinaryUser); }

Account UserOfItsOwn() { return OrdinaryAccount(qv::test::kSecondUser); }

bool BecomeUser(const Account& account) {
  if (::getuid() == account.Uid) return true;
  // The user id goes last, since without the administrator's powers the groups could no longer be
  // changed. Setting the saved ids too leaves no way back.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(account.Gid, account.Gid, account.Gid) == 0 &&
         ::setresuid(account.Uid, account.Uid, account.Uid) == 0;
}

std::string RunAs(const Account& account, const std::function<std::string()>& job) {
  if (::getuid() == account.Uid) return job();
  // The first call only counts the groups and the second fills the list; a failure's -1 becomes 0
  // before the cast.
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(
      static_cast<size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  // The system's own calls, which glibc would make for every thread of the program.
  const auto restore = [&] {
    // The user id comes back first, allowed by the saved id 0, because resetting the groups needs
    // its powers.
    return ::syscall(SYS_setresuid, 0, 0, 0) == 0 && ::syscall(SYS_setresgid, 0, 0, 0) == 0 &&
           ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
  };
  if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
      ::syscall(SYS_setresgid, account.Gid, account.Gid, 0) != 0 ||
      ::syscall(SYS_setresuid, account.Uid, account.Uid, 0) != 0) {
    ADD_FAILURE() << "cannot become the user: " << std::strerror(errno);
    // A thread left with the wrong ids would run later tests as the wrong user, so the program
    // ends instead.
    if (!restore()) std::abort();
    return {};
  }
  std::string said;
  try {
    said = job();
  } catch (...) {
    // The ids are restored before the exception leaves, as on the normal path.
    if (!restore()) std::abort();
    throw;
  }
  if (!restore()) std::abort();
  return said;
}

}  // namespace qv::process::test
