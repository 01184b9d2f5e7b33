#include "os/stdio.h"

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "base/scope_exit.h"
#include "os/input_line.h"
#include "os/posix/guard.h"
#include "os/posix/syscall.h"
#include "os/signals.h"

namespace qv::os {

std::vector<std::string> StartProgram(int argc, char** argv) {
  internal::ServeAsGuardIfAsked(argc, argv);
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

namespace {

// The terminal as it was before echo went off, for a stop signal that ends the process during the read.
termios unhidden;
struct sigaction default_interrupt;
struct sigaction default_terminate;

void RestoreEchoAndStop(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &unhidden);
  ::sigaction(signal, signal == SIGINT ? &default_interrupt : &default_terminate, nullptr);
  ::raise(signal);  // Delivered as the handler returns, with the default action.
}

// While it lives, a stop signal that would end the process at once puts the terminal's echo back first. A
// signal that something else handles is left to it.
class EchoGuard {
 public:
  explicit EchoGuard(const termios& saved) {
    unhidden = saved;
    struct sigaction action{};
    action.sa_handler = RestoreEchoAndStop;
    action.sa_flags = SA_RESETHAND;
    Take(SIGINT, action, default_interrupt, interrupt_);
    Take(SIGTERM, action, default_terminate, terminate_);
  }
  ~EchoGuard() {
    if (interrupt_) ::sigaction(SIGINT, &default_interrupt, nullptr);
    if (terminate_) ::sigaction(SIGTERM, &default_terminate, nullptr);
  }
  EchoGuard(const EchoGuard&) = delete;
  EchoGuard& operator=(const EchoGuard&) = delete;

 private:
  static void Take(int signal, const struct sigaction& action, struct sigaction& previous, bool& taken) {
    if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL) return;
    taken = ::sigaction(signal, &action, nullptr) == 0;
  }

  bool interrupt_ = false;
  bool terminate_ = false;
};

}  // namespace

Result<std::string> ReadInputLine(Echo echo) {
  termios saved{};
  if (echo == Echo::kOn || ::tcgetattr(STDIN_FILENO, &saved) != 0) return ReadOneLine(Stdin());

  termios hidden = saved;
  hidden.c_lflag &= ~tcflag_t{ECHO};
  const EchoGuard guard(saved);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &hidden) != 0) return LastError("switch off echo");
  const ScopeExit restore([&] { ::tcsetattr(STDIN_FILENO, TCSANOW, &saved); });
  return ReadOneLine(Stdin());
}

}  // namespace qv::os
