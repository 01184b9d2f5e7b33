#include "os/posix/guard.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/posix/syscall.h"

extern char** environ;

namespace qv::os::internal {
namespace {

using namespace std::chrono_literals;

// The name under which a guard runs, which also tells `ps` what it is.
constexpr std::string_view kGuardName = "process-guard";

// What a living parent may ask of the child, through its guard.
constexpr std::array kPassedOn{SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

// A descendant that may not be signalled, such as one of another user, is given up on after this.
constexpr auto kEndingLimit = 5s;

// The wait status of a process that SIGKILL ended.
constexpr int kKilledStatus = SIGKILL;

std::atomic<bool> can_guard = false;

[[noreturn]] void ReportAndExit(int code) {
  while (::write(kGuardReport, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Between the fork and exec, so async-signal-safe calls only.
[[noreturn]] void BecomeChild(const char* program, char** argv, pid_t guard) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Should the guard itself be killed, the child goes with it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ReportAndExit(errno);
  if (::getppid() != guard) ::_exit(127);
  ::execve(program, argv, environ);
  ReportAndExit(errno);
}

// Reaps what has ended, and keeps the child's status when it is among them. False once there are no children.
bool ReapEnded(pid_t child, std::optional<int>& status) {
  for (;;) {
    int code = 0;
    const pid_t reaped = RetryOnInterrupt([&] { return ::waitpid(-1, &code, WNOHANG); });
    if (reaped < 0) return false;
    if (reaped == 0) return true;
    if (reaped == child) status = code;
  }
}

// Orphans come to the guard, so each pass finds what an earlier one missed while it forked.
void EndDescendants(pid_t child, std::optional<int>& status) {
  const auto give_up = std::chrono::steady_clock::now() + kEndingLimit;
  while (ReapEnded(child, status) && std::chrono::steady_clock::now() < give_up) {
    KillOwnDescendants();
    std::this_thread::sleep_for(5ms);
  }
}

// As the child did: with its exit code, or by a signal.
[[noreturn]] void ExitAs(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  ::kill(::getpid(), SIGKILL);
  ::_exit(128);
}

[[noreturn]] void Guard(const char* program, char** argv) {
  const pid_t parent = ::getppid();
  const pid_t guard = ::getpid();
  ::prctl(PR_SET_NAME, kGuardName.data());
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t watched;
  ::sigemptyset(&watched);
  for (const int signal : kPassedOn) ::sigaddset(&watched, signal);
  ::sigaddset(&watched, SIGCHLD);
  ::sigaddset(&watched, GuardDeathSignal());
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);
  if (signals < 0) ReportAndExit(errno);
  // Whatever this program opened as it started stays out of the child.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);

  const pid_t child = ::fork();
  if (child == 0) BecomeChild(program, argv, guard);
  if (child < 0) ReportAndExit(errno);
  ::close(kGuardReport);
  // The child's streams end with the child and its descendants, not with the guard.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream = 0; stream < 3; ++stream) ::dup2(null, stream);

  std::optional<int> status;
  while (!status) {
    signalfd_siginfo received{};
    const ssize_t got = RetryOnInterrupt([&] { return ::read(signals, &received, sizeof received); });
    if (got != sizeof received) break;
    const int signal = static_cast<int>(received.ssi_signo);
    if (signal == SIGCHLD) {
      ReapEnded(child, status);
    } else if (signal == GuardDeathSignal() || ::getppid() != parent) {
      break;
    } else {
      ::kill(child, signal);
    }
  }
  EndDescendants(child, status);
  ExitAs(status.value_or(kKilledStatus));
}

}  // namespace

bool CanGuard() { return can_guard; }

std::vector<std::string> GuardArgv(const std::string& program, const std::vector<std::string>& argv) {
  std::vector<std::string> guard_argv{std::string(kGuardName), program};
  guard_argv.insert(guard_argv.end(), argv.begin(), argv.end());
  return guard_argv;
}

int GuardDeathSignal() { return SIGRTMIN + 1; }

void ServeAsGuardIfAsked(int argc, char** argv) {
  if (argc >= 3 && argv[0] == kGuardName) Guard(argv[1], argv + 2);
  can_guard = ::access(kGuardImage, X_OK) == 0;
}

}  // namespace qv::os::internal
