/*
 * Passes the arguments and the shell's dictation to the app's Run, whose result is the exit code.
 */
#include <string>
#include <vector>

#include "desktop/app/dictation.h"
#include "desktop/app/run.h"
#include "os/stdio.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = qv::os::StartProgram(argc, argv);
  return qv::app::Run(args, qv::app::ShellDictation());
}
