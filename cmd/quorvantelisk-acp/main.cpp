#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "bridges/acp/program.h"
#include "os/env.h"
#include "os/signals.h"
#include "os/stdio.h"

int main(int argc, char** argv) {
  using namespace qv;
  const std::vector<std::string> args = os::StartProgram(argc, argv);
  CancelScope interrupted = Context::Background().WithCancel();
  // The editor's pipe may block a read that no context ends, so an interrupt ends the process itself.
  auto signals = os::StopSignals::Watch([&interrupted](std::string_view) {
    interrupted.Cancel();
    std::_Exit(0);
  });
  const auto env = [](std::string_view name) { return os::Getenv(name); };
  // In ACP mode standard output carries the protocol alone: anything else that prints lands on standard
  // error.
  os::File* out = &os::Stdout();
  if (args.empty()) {
    if (auto protocol = os::DivertStdout()) out = *protocol;
  }
  return bridges::acp::Run(interrupted, args, os::Stdin(), *out, os::Stderr(), env);
}
