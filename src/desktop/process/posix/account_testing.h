#pragma once

#include <functional>
#include <string>

#include <sys/types.h>

// The accounts that the shell's tests run its side as. The administrator reads every process's folders and
// may listen where others may not, so where the tests run as the administrator, the shell's side runs as an
// ordinary user.
namespace qv::process::test {

struct Account {
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// The ordinary user that the shell's side runs as when the tests run as the administrator, as the tests'
// PostgreSQL does; the tests' own user otherwise.
Account ShellUser();

// A second ordinary user, as whom no test runs this system's programs, where the tests run as the
// administrator: for a test that looks at all of one user's processes, while other tests run workers as the
// first. The tests' own user otherwise.
Account UserOfItsOwn();

// In a child just forked: becomes the user for good, with only calls that a forked child of threads may make.
bool BecomeUser(const Account& account);

// What `job` gives, run on this thread as the user. The administrator's thread takes the user's ids, its
// powers gone, and keeps only the saved id, to take its own back after; the program's other threads, such as
// the one that times the waits, stay as they are. A child would not have them.
std::string RunAs(const Account& account, const std::function<std::string()>& job);

}  // namespace qv::process::test
