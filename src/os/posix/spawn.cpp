#include "os/posix/spawn.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/scope_exit.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/port_guard.h"
#include "os/posix/guard.h"
#include "os/posix/landlock.h"
#include "os/posix/syscall.h"
#include "os/process_table.h"
#include "os/start_errors.h"

namespace qv::os {
namespace {

bool IsExecutable(const std::string& path) {
  return IsFile(path) && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::vector<char*> NullTerminated(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

struct Started {
  pid_t ID = 0;
  pid_t Program = 0;
};

int Redirect(posix_spawn_file_actions_t& actions, int source, int target) {
  if (source >= 0) return ::posix_spawn_file_actions_adddup2(&actions, source, target);
  return ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
}

int PlanFiles(posix_spawn_file_actions_t& actions, StandardStreams streams, const std::string& work_dir) {
  int code = Redirect(actions, streams.In, STDIN_FILENO);
  if (code == 0) code = Redirect(actions, streams.Out, STDOUT_FILENO);
  if (code == 0) code = Redirect(actions, streams.Err, STDERR_FILENO);
  if (code == 0) code = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (code == 0 && !work_dir.empty()) {
    code = ::posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
  }
  return code;
}

void PlanFreshSession(posix_spawnattr_t& attributes) {
  sigset_t signals;
  ::sigemptyset(&signals);
  ::posix_spawnattr_setsigmask(&attributes, &signals);
  ::sigfillset(&signals);
  ::posix_spawnattr_setsigdefault(&attributes, &signals);
  ::posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// The parent-death signal follows the thread that forked, not the process, so children that must end with
// the program are forked by one thread that lives as long as it does. Its signals stay blocked, so that no
// handler runs in a child before exec.
class Launcher {
 public:
  static Launcher& Instance() {
    static Launcher launcher;
    return launcher;
  }

  void Call(const std::function<void()>& work) {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = ++requested_;
    pending_.push_back(&work);
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_ >= ticket; });
  }

 private:
  Launcher() {
    thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
  }

  void Run(const std::stop_token& stop) {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    while (changed_.wait(lock, stop, [&] { return !pending_.empty(); })) {
      const std::function<void()>* work = pending_.front();
      pending_.erase(pending_.begin());
      lock.unlock();
      (*work)();
      lock.lock();
      ++done_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<const std::function<void()>*> pending_;
  uint64_t requested_ = 0;
  uint64_t done_ = 0;
  std::jthread thread_;
};

[[noreturn]] void ReportAndExit(int report, int code) {
  while (::write(report, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Only async-signal-safe calls from the fork to exec. A failure is written to `report` as an errno.
// With `guard_argv` the child becomes the program's guard, which gets `report` as its own descriptor
// kGuardReport, to tell of the program's start. A death signal of 0 asks for none; a ruleset of -1 is no port
// guard.
[[noreturn]] void BecomeChild(const std::string& program, char* const* argv, char* const* envp,
                              StandardStreams streams, const std::string& work_dir, pid_t parent,
                              int death_signal, char* const* guard_argv, int ruleset, int report) {
  const auto fail = [report](int code) { ReportAndExit(report, code); };
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &fallback, nullptr);
  if (::setsid() < 0) fail(errno);
  if (death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) fail(errno);
    // The parent may have died before the signal was asked for.
    if (::getppid() != parent) ::_exit(127);
  }
  // A guard comes under the ruleset too, and so does all that it starts.
  if (ruleset >= 0) {
    if (const int code = internal::EnterRuleset(ruleset); code != 0) fail(code);
  }
  const std::array<int, 3> sources{streams.In, streams.Out, streams.Err};
  for (int target = 0; target < 3; ++target) {
    int source = sources[target];
    if (source < 0) source = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (source < 0) fail(errno);
    const bool moved = source == target ? ::fcntl(target, F_SETFD, 0) == 0 : ::dup2(source, target) == target;
    if (!moved) fail(errno);
  }
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
  if (!work_dir.empty() && ::chdir(work_dir.c_str()) != 0) fail(errno);
  if (guard_argv != nullptr) {
    if (report != internal::kGuardReport && ::dup3(report, internal::kGuardReport, O_CLOEXEC) < 0)
      fail(errno);
    // The guard keeps nothing of this process's open.
    if (::syscall(SYS_close_range, internal::kGuardReport + 1U, ~0U, 0U) != 0) fail(errno);
    internal::BecomeGuard(program.c_str(), argv, envp, guard_argv, parent);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execve(program.c_str(), argv, envp);
  ReportAndExit(report, errno);
}

// A child that must die with this process or live under the port guard is forked here: posix_spawn can do
// neither. One that ends with this process by force runs under a guard, so that its descendants end with it;
// one that ends politely ends them in its own way.
Result<Started> LaunchForked(const std::string& program, const Command& command, StandardStreams streams) {
  std::shared_ptr<const Handle> ruleset;
  if (!command.DeniedTcpPorts.empty()) {
    ruleset = TRY(internal::PortGuardRuleset(GuardablePorts(command.DeniedTcpPorts)));
  }
  const bool guard = command.EndsWithParent && !command.EndsPolitely && internal::CanGuard();
  const int death_signal = guard                     ? internal::GuardDeathSignal()
                           : !command.EndsWithParent ? 0
                           : command.EndsPolitely    ? SIGTERM
                                                     : SIGKILL;
  const std::vector<std::string> env = command.Env ? *command.Env : Environ();
  const std::vector<char*> argv = NullTerminated(command.Argv);
  const std::vector<char*> envp = NullTerminated(env);
  // The forked guard writes its numbers into its own copy.
  const std::vector<std::string> guard_args =
      guard ? internal::GuardArgv(command.Argv) : std::vector<std::string>();
  const std::vector<char*> guard_argv = NullTerminated(guard_args);
  std::array<int, 2> report{-1, -1};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) return LastError("pipe");
  const Handle read_end(report[0]);
  Handle write_end(report[1]);

  pid_t pid = -1;
  int code = 0;
  try {
    Launcher::Instance().Call([&] {
      const pid_t parent = ::getpid();
      pid = ::fork();
      if (pid == 0) {
        BecomeChild(program, argv.data(), envp.data(), streams, command.WorkDir, parent, death_signal,
                    guard ? guard_argv.data() : nullptr, ruleset ? Fd(*ruleset) : -1, report[1]);
      }
      if (pid < 0) code = errno;
    });
  } catch (const std::system_error& failure) {
    // The launcher's thread could not be started; the next start tries again.
    code = failure.code().value();
  }
  if (pid < 0) return internal::StartError(command, SystemError(code, "fork/exec", program));
  write_end = Handle();
  // Nothing when the exec succeeded; from the child an errno alone, from a guard a whole report.
  internal::GuardReport report_read;
  const ssize_t got =
      RetryOnInterrupt([&] { return ::read(Fd(read_end), &report_read, sizeof report_read); });
  if (got <= 0) return Started{.ID = pid, .Program = pid};
  if (got == sizeof report_read && report_read.Error == 0)
    return Started{.ID = pid, .Program = report_read.Child};
  RetryOnInterrupt([&] { return ::waitpid(pid, nullptr, 0); });
  return internal::StartError(command, SystemError(report_read.Error, "fork/exec", program));
}

Result<Started> Launch(const std::string& program, const Command& command, StandardStreams streams) {
  if (command.EndsWithParent || !command.DeniedTcpPorts.empty())
    return LaunchForked(program, command, streams);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ScopeExit free_actions([&] { ::posix_spawn_file_actions_destroy(&actions); });
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ScopeExit free_attributes([&] { ::posix_spawnattr_destroy(&attributes); });
  PlanFreshSession(attributes);

  // A copy, because another thread may set a variable meanwhile.
  const std::vector<std::string> env = command.Env ? *command.Env : Environ();
  pid_t pid = 0;
  int code = PlanFiles(actions, streams, command.WorkDir);
  if (code == 0) {
    code = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, NullTerminated(command.Argv).data(),
                         NullTerminated(env).data());
  }
  if (code == 0) return Started{.ID = pid, .Program = pid};
  return internal::StartError(command, SystemError(code, "fork/exec", program));
}

}  // namespace

std::optional<std::string> FindProgram(std::string_view name) {
  if (name.contains('/')) {
    if (std::string path(name); IsExecutable(path)) return path;
    return std::nullopt;
  }
  const std::string search_path = Getenv("PATH");
  for (const std::string_view folder : Split(search_path, ":")) {
    if (!folder.starts_with('/')) continue;
    std::string path = fmt::format("{}{}{}", folder, folder.ends_with('/') ? "" : "/", name);
    if (IsExecutable(path)) return path;
  }
  return std::nullopt;
}

Result<Spawned> Spawn(const Command& command, StandardStreams streams) {
  TRY(internal::CheckCommand(command));
  const std::string& name = command.Argv.front();
  const std::optional<std::string> program = name.contains('/') ? name : FindProgram(name);
  if (!program) return internal::NotFound(name);

  const Started started = TRY(Launch(*program, command, streams));
  const pid_t pid = started.ID;
  Handle exit(::syscall(SYS_pidfd_open, pid, 0));
  if (!exit) {
    const Error error = LastError("pidfd_open");
    ::kill(-pid, SIGKILL);
    RetryOnInterrupt([&] { return ::waitpid(pid, nullptr, 0); });
    return error;
  }
  return Spawned{.ID = pid, .Exit = std::move(exit), .Program = started.Program};
}

Result<Pid> StartDetached(const Command& command, const std::string& log_path) {
  const File log = TRY(File::Open(log_path, Access::kAppend));
  const int fd = Fd(log.NativeHandle());
  Spawned child = TRY(Spawn(command, {.Out = fd, .Err = fd}));
  const Pid pid = child.ID;
  ReapLater(std::move(child));
  return pid;
}

Status ReplaceProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return Errorf("no program to run in place of this one");
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Libraries open files, sockets and locks without close-on-exec, which would stay open, and held, in the
  // new program.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) return LastError("close_range");
  ::execv(args.front(), args.data());
  const bool missing = errno == ENOENT;
  const Error failed = LastError("exec", argv.front());
  // This program's own file may have been deleted while it ran; the kernel still holds its image.
  if (missing && Executable().value_or("") == argv.front()) {
    ::execv("/proc/self/exe", args.data());
    return LastError("exec", "/proc/self/exe").Wrap("{} was deleted", argv.front());
  }
  return failed;
}

namespace {

Handle OpenForAppend(const std::string& path) {
  if (path.empty()) return {};
  return Handle(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

class PosixLoggedChild final : public LoggedChild {
 public:
  explicit PosixLoggedChild(Spawned child) : child_(std::move(child)) {}

  ~PosixLoggedChild() override {
    std::lock_guard lock(mutex_);
    if (!waited_) ReapLater(std::move(child_));
  }

  Pid ID() const override { return child_.Program; }

  std::optional<int> Wait() override {
    int status = 0;
    // The child stays a zombie until this reaps it, so its id and group cannot be given away before Kill
    // has seen `waited_`.
    siginfo_t info{};
    const int waited = RetryOnInterrupt([&] { return ::waitid(P_PID, child_.ID, &info, WEXITED | WNOWAIT); });
    std::lock_guard lock(mutex_);
    const int reaped = RetryOnInterrupt([&] { return ::waitpid(child_.ID, &status, 0); });
    waited_ = true;
    if (waited < 0 || reaped < 0 || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

  void Kill() override {
    std::lock_guard lock(mutex_);
    if (waited_) return;
    // A service may start processes in sessions of their own, as PostgreSQL does: each would outlive a
    // signal to the group alone, left to the system's init.
    KillProcessTree(child_.ID).Ignore();
    ::kill(-child_.ID, SIGKILL);
  }

 private:
  Spawned child_;
  std::mutex mutex_;
  bool waited_ = false;
};

}  // namespace

Result<std::unique_ptr<LoggedChild>> LoggedChild::Start(const Command& command,
                                                        const std::string& stdout_path,
                                                        const std::string& stderr_path) {
  const Handle out = OpenForAppend(stdout_path);
  const Handle err = OpenForAppend(stderr_path);
  const auto fd = [](const Handle& handle) { return handle ? Fd(handle) : -1; };
  Spawned child = TRY(Spawn(command, {.Out = fd(out), .Err = fd(err)}));
  return std::unique_ptr<LoggedChild>(std::make_unique<PosixLoggedChild>(std::move(child)));
}

}  // namespace qv::os
