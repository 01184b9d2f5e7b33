// Links: test_support
// free_port: claims a port as FreePort does for a test program, prints it, and keeps the claim until its
// standard input ends.

#include <cstdio>
#include <exception>
#include <iostream>

#include "os/stdio.h"
#include "support/daemon.h"

int main(int argc, char** argv) {
  qv::os::StartProgram(argc, argv);
  try {
    std::cout << qv::test::FreePort() << std::endl;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  while (std::getchar() != EOF) {
  }
  return 0;
}
