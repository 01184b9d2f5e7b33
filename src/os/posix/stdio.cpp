#include "os/stdio.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "base/scope_exit.h"
#include "os/input_line.h"
#include "os/posix/syscall.h"
#include "os/signals.h"

namespace qv::os {

std::vector<std::string> StartProgram(int argc, char** argv) {
  IgnoreBrokenPipes();
  return {argv + std::min(argc, 1), argv + argc};
}

File& Stdin() {
  static auto* const file = new File(Handle(STDIN_FILENO), "standard input");
  return *file;
}

File& Stdout() {
  static auto* const file = new File(Handle(STDOUT_FILENO), "standard output");
  return *file;
}

File& Stderr() {
  static auto* const file = new File(Handle(STDERR_FILENO), "standard error");
  return *file;
}

Result<File*> DivertStdout() {
  const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) return LastError("duplicate", "standard output");
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(saved);
    return LastError("redirect", "standard output");
  }
  static auto* const file = new File(Handle(saved), "standard output");
  return file;
}

bool IsTerminal(const File& file) { return ::isatty(Fd(file.NativeHandle())) == 1; }

Result<std::string> ReadInputLine(Echo echo) {
  termios saved{};
  if (echo == Echo::kOn || ::tcgetattr(STDIN_FILENO, &saved) != 0) return ReadOneLine(Stdin());

  termios hidden = saved;
  hidden.c_lflag &= ~tcflag_t{ECHO};
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &hidden) != 0) return LastError("switch off echo");
  const ScopeExit restore([&] { ::tcsetattr(STDIN_FILENO, TCSANOW, &saved); });
  return ReadOneLine(Stdin());
}

}  // namespace qv::os
