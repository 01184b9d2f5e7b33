#include "os/posix/spawn.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/scope_exit.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/posix/syscall.h"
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

Result<pid_t> Launch(const std::string& program, const Command& command, StandardStreams streams) {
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
  if (code == 0) return pid;
  return internal::StartError(command, SystemError(code, "fork/exec", program));
}

}  // namespace

std::optional<std::string> FindExecutable(std::string_view name) {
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
  const std::optional<std::string> program = name.contains('/') ? name : FindExecutable(name);
  if (!program) return internal::NotFound(name);

  const pid_t pid = TRY(Launch(*program, command, streams));
  Handle exit(::syscall(SYS_pidfd_open, pid, 0));
  if (!exit) {
    const Error error = LastError("pidfd_open");
    ::kill(-pid, SIGKILL);
    RetryOnInterrupt([&] { return ::waitpid(pid, nullptr, 0); });
    return error;
  }
  return Spawned{.ID = pid, .Exit = std::move(exit)};
}

Result<Pid> StartDetached(const Command& command, const std::string& log_path) {
  const File log = TRY(File::Open(log_path, Access::kAppend));
  const int fd = Fd(log.NativeHandle());
  Spawned child = TRY(Spawn(command, {.Out = fd, .Err = fd}));
  const Pid pid = child.ID;
  ReapLater(std::move(child));
  return pid;
}

}  // namespace qv::os
