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
#include <sys/resource.h>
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

// Where the handler puts the numbers of the signals that arrive. A library that this program loads may have
// started a thread of its own, which a signal may reach instead of the guard's, so a mask would not do.
int signals_in = -1;

void Note(int signal) {
  const int saved = errno;
  const auto number = static_cast<unsigned char>(signal);
  // A full pipe holds thousands of numbers that the guard has yet to read; one more would change nothing.
  [[maybe_unused]] const ssize_t written = ::write(signals_in, &number, 1);
  errno = saved;
}

// Gives the reading end of the pipe that the handler writes the arriving signals to.
int WatchSignals(const sigset_t& watched) {
  std::array<int, 2> ends{-1, -1};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return -1;
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  signals_in = ends[1];
  struct sigaction noting{};
  noting.sa_handler = Note;
  noting.sa_flags = SA_RESTART;
  ::sigfillset(&noting.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (::sigismember(&watched, signal) == 1) ::sigaction(signal, &noting, nullptr);
  }
  return ends[0];
}

void Report(int fd, const GuardReport& report) {
  while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void ReportAndExit(int code, int fd = kGuardReport) {
  Report(fd, {.Error = code});
  ::_exit(127);
}

// Waits for the child's exec, and tells the starting process how it went.
bool ReportStart(pid_t child, int exec_report) {
  GuardReport report{.Child = child};
  const ssize_t got = RetryOnInterrupt([&] { return ::read(exec_report, &report, sizeof report); });
  if (got == sizeof report) report.Child = 0;
  Report(kGuardReport, report);
  ::close(kGuardReport);
  return report.Error == 0;
}

// Between the fork and exec, so async-signal-safe calls only.
[[noreturn]] void BecomeChild(const char* program, char** argv, pid_t guard, const sigset_t& watched,
                              int report) {
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (::sigismember(&watched, signal) == 1) ::sigaction(signal, &fallback, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Should the guard itself be killed, the child goes with it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ReportAndExit(errno, report);
  if (::getppid() != guard) ::_exit(127);
  ::execve(program, argv, environ);
  ReportAndExit(errno, report);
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

// As the child did: with its exit code, or by its signal, so that the parent learns which one. The guard
// leaves no core of its own for a signal that would dump one.
[[noreturn]] void ExitAs(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const rlimit no_core{};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const int signal = WTERMSIG(status);
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
  }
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
  // Whatever this program opened as it started stays out of the child.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  const int signals = WatchSignals(watched);
  if (signals < 0) ReportAndExit(errno);

  std::array<int, 2> exec_report{-1, -1};
  if (::pipe2(exec_report.data(), O_CLOEXEC) != 0) ReportAndExit(errno);
  // The child must not run the handler before its exec.
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &watched, &previous);
  const pid_t child = ::fork();
  if (child == 0) BecomeChild(program, argv, guard, watched, exec_report[1]);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) ReportAndExit(errno);
  ::close(exec_report[1]);
  const bool started = ReportStart(child, exec_report[0]);
  ::close(exec_report[0]);
  // The child's streams end with the child and its descendants, not with the guard.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream = 0; stream < 3; ++stream) ::dup2(null, stream);

  // A child that ended before the handler could tell of it is found here.
  std::optional<int> status;
  ReapEnded(child, status);
  while (!status && started) {
    unsigned char number = 0;
    if (RetryOnInterrupt([&] { return ::read(signals, &number, 1); }) != 1) break;
    const int signal = number;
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
