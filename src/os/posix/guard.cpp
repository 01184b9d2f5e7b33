#include "os/posix/guard.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <optional>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "os/posix/syscall.h"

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

// How long a forked guard watches on its own. Then it runs this program anew, which lets go of its copy of
// the parent's memory and can end descendants. Most children that end sooner leave nothing behind, and
// their guard never waits for the program to load.
constexpr auto kForkedWatch = 100ms;

// The room that GuardArgv leaves for a number: its digits, a sign and the NUL.
constexpr size_t kNumberRoom = 16;
// In the place of the child's wait status: it still runs.
constexpr std::string_view kRunning = "-";

std::atomic<bool> can_guard = false;

// Where the handler puts the numbers of the signals that arrive. A library that this program loads may have
// started a thread of its own, which a signal may reach instead of the guard's, so a mask would not do.
int signals_in = -1;

sigset_t WatchedSignals() {
  sigset_t watched;
  ::sigemptyset(&watched);
  for (const int signal : kPassedOn) ::sigaddset(&watched, signal);
  ::sigaddset(&watched, SIGCHLD);
  ::sigaddset(&watched, GuardDeathSignal());
  return watched;
}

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

[[noreturn]] void ReportAndExit(int code, int fd) {
  Report(fd, {.Error = code});
  ::_exit(127);
}

// Into the room that GuardArgv left; none stands for kRunning.
void WriteNumber(char* room, std::optional<int> number) {
  char* end = room;
  if (number) {
    end = std::to_chars(room, room + kNumberRoom - 1, *number).ptr;
  } else {
    for (const char letter : kRunning) *end++ = letter;
  }
  *end = '\0';
}

std::optional<int> ReadNumber(std::string_view text) {
  int number = 0;
  const std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), number);
  if (read.ec != std::errc() || read.ptr != text.data() + text.size()) return std::nullopt;
  return number;
}

// Between the fork and exec, so async-signal-safe calls only.
[[noreturn]] void BecomeChild(const char* program, char* const* argv, char* const* envp, pid_t guard,
                              int report) {
  // Should the guard itself be killed, the child goes with it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ReportAndExit(errno, report);
  if (::getppid() != guard) ::_exit(127);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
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

// As the child did: with its exit code, or by its signal, so that the parent learns which one. Not dumpable,
// the guard makes no core of its own for a signal that would dump one, not even where cores are piped to a
// program, past any size limit, and its wait status tells of none. The forked guard calls this too: prctl is
// a bare system call, safe there.
[[noreturn]] void ExitAs(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    ::prctl(PR_SET_DUMPABLE, 0);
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

// From the fork, with the signals still blocked: async-signal-safe calls only. True once the child has ended
// and left nothing behind, so that there is nothing more to guard; false when the guard is to run anew.
bool WatchForked(pid_t child, pid_t parent, std::optional<int>& status) {
  const sigset_t watched = WatchedSignals();
  constexpr long kNanosecondsPerSecond = 1'000'000'000;
  constexpr long kWatchNanoseconds = std::chrono::nanoseconds(kForkedWatch).count();
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += (until.tv_nsec + kWatchNanoseconds) / kNanosecondsPerSecond;
  until.tv_nsec = (until.tv_nsec + kWatchNanoseconds) % kNanosecondsPerSecond;
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{.tv_sec = until.tv_sec - now.tv_sec, .tv_nsec = until.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
      left.tv_sec -= 1;
      left.tv_nsec += kNanosecondsPerSecond;
    }
    if (left.tv_sec < 0) return false;
    const int signal = ::sigtimedwait(&watched, nullptr, &left);
    if (signal == SIGCHLD) {
      const bool others = ReapEnded(child, status);
      if (status) return !others;
    } else if (signal == GuardDeathSignal() || (signal > 0 && ::getppid() != parent)) {
      // Held again, for the guard run anew.
      ::kill(::getpid(), GuardDeathSignal());
      return false;
    } else if (signal > 0) {
      ::kill(child, signal);
    } else if (errno != EINTR) {
      return false;
    }
  }
}

// The guard run anew, with the signals that arrived meanwhile held for it. A status tells that the child has
// ended, and only what it left running is still to end.
[[noreturn]] void Guard(pid_t child, pid_t parent, std::optional<int> status) {
  // The exec named the process after its file.
  ::prctl(PR_SET_NAME, kGuardName.data());
  // A report that found the parent gone left a broken pipe behind, which must not end the guard.
  ::signal(SIGPIPE, SIG_IGN);
  const int signals = WatchSignals(WatchedSignals());
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // A child that ended before the handler could tell of it is found here.
  ReapEnded(child, status);
  while (!status && signals >= 0 && ::getppid() == parent) {
    unsigned char number = 0;
    if (RetryOnInterrupt([&] { return ::read(signals, &number, 1); }) != 1) break;
    const int signal = number;
    if (signal == SIGCHLD) {
      ReapEnded(child, status);
    } else if (signal == GuardDeathSignal()) {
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

std::vector<std::string> GuardArgv(const std::vector<std::string>& argv) {
  const std::string room(kNumberRoom - 1, '0');
  std::vector<std::string> guard_argv{std::string(kGuardName), room, room, room};
  guard_argv.insert(guard_argv.end(), argv.begin(), argv.end());
  return guard_argv;
}

void BecomeGuard(const char* program, char* const* argv, char* const* envp, char* const* guard_argv,
                 pid_t parent) {
  const pid_t guard = ::getpid();
  ::prctl(PR_SET_NAME, kGuardName.data());
  // Orphans below the child come to the guard. The setting outlives the exec, as do the parent-death signal,
  // the children and the signals that arrive before the guard run anew can take them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::array<int, 2> exec_report{-1, -1};
  if (::pipe2(exec_report.data(), O_CLOEXEC) != 0) ReportAndExit(errno, kGuardReport);
  // The child borrows this process's memory until its exec, which spares copying the parent's, and runs no
  // fork handlers of the libraries, whose locks another thread of the parent may have held.
  const pid_t child = ::vfork();
  if (child == 0) BecomeChild(program, argv, envp, guard, exec_report[1]);
  if (child < 0) ReportAndExit(errno, kGuardReport);
  ::close(exec_report[1]);

  // Nothing comes once the exec succeeded.
  GuardReport report{.Child = child};
  const ssize_t got = RetryOnInterrupt([&] { return ::read(exec_report[0], &report, sizeof report); });
  ::close(exec_report[0]);
  if (got == sizeof report) report.Child = 0;
  Report(kGuardReport, report);
  if (report.Error != 0) {
    RetryOnInterrupt([&] { return ::waitpid(child, nullptr, 0); });
    ::_exit(127);
  }
  ::close(kGuardReport);
  // The child's streams end with the child and its descendants, not with the guard.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream = 0; stream < 3; ++stream) ::dup2(null, stream);

  std::optional<int> status;
  if (WatchForked(child, parent, status)) ExitAs(*status);
  WriteNumber(guard_argv[1], child);
  WriteNumber(guard_argv[2], parent);
  WriteNumber(guard_argv[3], status);
  ::execve(kGuardImage, guard_argv, envp);
  // Unwatched, the child must not outlive this process. One already reaped is not ours to end: its id may
  // have gone to another process.
  if (!status) ::kill(child, SIGKILL);
  ::_exit(127);
}

int GuardDeathSignal() { return SIGRTMIN + 1; }

void ServeAsGuardIfAsked(int argc, char** argv) {
  if (argc >= 4 && argv[0] == kGuardName) {
    const std::optional<int> child = ReadNumber(argv[1]);
    const std::optional<int> parent = ReadNumber(argv[2]);
    const std::optional<int> status = ReadNumber(argv[3]);
    if (child > 0 && parent > 0 && (status || argv[3] == kRunning)) Guard(*child, *parent, status);
  }
  can_guard = ::access(kGuardImage, X_OK) == 0;
}

}  // namespace qv::os::internal
