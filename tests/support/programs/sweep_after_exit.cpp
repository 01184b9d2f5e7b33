// Links: test_support
// sweep_after_exit LOCK FOLDER CLAIMS: once the test program that holds LOCK is gone, however it ended,
// removes what it left behind (see tests/support/leftovers.h).

#include <iostream>

#include "os/stdio.h"
#include "support/leftovers.h"

int main(int argc, char** argv) {
  qv::os::StartProgram(argc, argv);
  if (argc != 4) {
    std::cerr << "usage: sweep_after_exit LOCK FOLDER CLAIMS\n";
    return 2;
  }
  return qv::test::SweepWhenReleased(argv[1], argv[2], argv[3]);
}
