// Links: test_support
// hung_test: a test program that hangs until it is killed. Isolated as each test program is, it claims a
// port, starts a child that would outlive it, writes in its own folder and prints the folder, the port and
// the child's id, each on a line of its own.

#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "os/env.h"
#include "os/fs.h"
#include "os/process.h"
#include "os/stdio.h"
#include "support/daemon.h"
#include "support/isolation.h"
#include "support/matchers.h"

int main(int argc, char** argv) {
  qv::os::StartProgram(argc, argv);
  const qv::test::Isolation isolation;
  const int port = qv::test::FreePort();
  const qv::test::Daemon child(qv::os::Command{.Argv = {"/bin/sleep", "600"}});
  const std::string tmp = qv::os::Getenv("TMPDIR");
  qv::test::Must(qv::os::WriteFile(tmp + "/left", std::string(1 << 20, 'x')));
  std::cout << tmp << "\n" << port << "\n" << child.ID() << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
