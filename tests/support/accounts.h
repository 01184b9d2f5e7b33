#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/programs.h"

// The ordinary users of the machine that the tests run programs as where they run as the administrator: it
// reads every process's folders, may listen where others may not, and PostgreSQL's initdb refuses it.
namespace qv::test {

struct Account {
  std::string_view User;
  std::string_view Group;
};

// The one that the desktop program, an unprivileged worker and the tests' PostgreSQL run as.
inline constexpr Account kOrdinaryUser{.User = "nobody", .Group = "nogroup"};

// A second one beside it, as whom no test runs this system's programs: the other user of a machine that the
// desktop program's user shares, whose servers hold the program's ports, and a user of its own for a test
// that looks at all of one user's processes.
inline constexpr Account kSecondUser{.User = "daemon", .Group = "daemon"};

// The start of the command line that runs a program as the account for good, without the administrator's
// groups.
inline std::vector<std::string> AsAccount(const Account& account) {
  return {SystemTool("setpriv"), fmt::format("--reuid={}", account.User),
          fmt::format("--regid={}", account.Group), "--clear-groups", "--"};
}

}  // namespace qv::test
