#include <string>
#include <vector>

#include "desktop/host/shell.h"
#include "os/stdio.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = qv::os::StartProgram(argc, argv);
  return qv::host::RunShell(args);
}
