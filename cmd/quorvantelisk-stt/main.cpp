/*
 * Passes the arguments to the dictation engine, whose result is the exit code.
 */
#include <string>
#include <vector>

#include "dictation/engine/engine.h"
#include "os/stdio.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = qv::os::StartProgram(argc, argv);
  return qv::dictation::engine::RunEngine(args);
}
