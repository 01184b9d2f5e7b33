// press_ctrl_c PID: sends Ctrl-C to the console of that process.

#include <string>
#include <vector>

#include "base/text.h"
#include "os/stdio.h"
#include "os/windows/win32.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = qv::os::StartProgram(argc, argv);
  if (args.size() != 1) return 2;
  const auto pid = static_cast<DWORD>(qv::ParseInt(args.front()).value_or(0));
  // Only a member of a console can raise its events, and receives them itself.
  FreeConsole();
  const bool sent =
      AttachConsole(pid) && SetConsoleCtrlHandler(nullptr, TRUE) && GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  return sent ? 0 : 1;
}
