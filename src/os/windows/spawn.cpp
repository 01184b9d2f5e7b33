#include "os/windows/spawn.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/path.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "os/command_line.h"
#include "os/env.h"
#include "os/file.h"
#include "os/fs.h"
#include "os/process_table.h"
#include "os/start_errors.h"

namespace qv::os {
namespace {

bool HasFolder(std::string_view name) { return ContainsAnyChar(name, ":\\/"); }

// A name without an extension never stands for itself: npm puts a shell script of that name beside its shim.
std::optional<std::string> WithExtension(const std::string& file) {
  if (!path::Ext(file).empty() && IsFile(file)) return file;
  for (const std::string& extension :
       SplitTrimmed(ToLower(Or(Getenv("PATHEXT"), ".com;.exe;.bat;.cmd")), ";")) {
    if (IsFile(file + extension)) return file + extension;
  }
  return std::nullopt;
}

// Windows would look for a relative path in our folder instead of the child's.
Result<std::string> ResolveProgram(const Command& command) {
  std::string name = command.Argv.front();
  if (HasFolder(name) && path::VolumeName(name).empty() && !path::IsSeparator(name.front())) {
    name = path::Join(TRY(Abs(Or(command.WorkDir, "."))), name);
  }
  const std::optional<std::string> program = FindProgram(name);
  if (!program) return internal::NotFound(command.Argv.front());
  return Abs(*program);
}

struct Invocation {
  std::wstring Application;
  std::wstring CommandLine;
};

Result<Invocation> Invoke(const std::string& program, std::vector<std::string> argv) {
  argv.front() = program;
  if (!IsBatchFile(program)) {
    std::wstring application = TRY(NativePath("fork/exec", program));
    return Invocation{std::move(application), ToWide(WindowsCommandLine(argv))};
  }
  const std::string line = TRY(BatchCommandLine(argv));
  return Invocation{QueryText(GetSystemDirectoryW) + L"\\cmd.exe", ToWide(line)};
}

// Sorted by name as the system expects, and never without SystemRoot, which sockets and cryptography need.
std::wstring EnvironmentBlock(std::vector<std::string> entries) {
  const auto name = [](const std::string& entry) { return ToUpper(Cut(entry, "=").Before); };
  if (std::ranges::find(entries, "SYSTEMROOT", name) == entries.end()) {
    entries.push_back("SYSTEMROOT=" + Getenv("SYSTEMROOT"));
  }
  std::ranges::sort(entries, {}, name);
  std::wstring block;
  for (const std::string& entry : entries) block.append(ToWide(entry)).push_back(L'\0');
  return block + L'\0';
}

Result<Handle> Inheritable(const Handle& stream) {
  if (!stream) {
    SECURITY_ATTRIBUTES inherit{.nLength = sizeof inherit, .bInheritHandle = TRUE};
    Handle null = Own(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr));
    if (!null) return LastError("open", "NUL");
    return null;
  }
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), Raw(stream), GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return LastError("DuplicateHandle");
  }
  return Own(copy);
}

// Without the list of handles a child would also inherit the pipes of others that start at the same time.
Result<Spawned> Launch(const std::string& program, const Command& command, std::array<HANDLE, 3> streams,
                       DWORD flags) {
  Invocation invocation = TRY(Invoke(program, command.Argv));
  std::wstring environment = command.Env ? EnvironmentBlock(*command.Env) : std::wstring();
  const std::wstring work_dir = ToWide(path::FromSlash(command.WorkDir));

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::byte> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return LastError("fork/exec", program);
  ScopeExit free_attributes([&] { DeleteProcThreadAttributeList(attributes); });
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, streams.data(),
                                 sizeof streams, nullptr, nullptr)) {
    return LastError("fork/exec", program);
  }

  // A detached program may well want to show a window of its own.
  const DWORD hide = (flags & CREATE_NEW_PROCESS_GROUP) != 0 ? 0 : STARTF_USESHOWWINDOW;
  STARTUPINFOEXW startup{.StartupInfo = {.cb = sizeof startup,
                                         .dwFlags = STARTF_USESTDHANDLES | hide,
                                         .wShowWindow = SW_HIDE,
                                         .hStdInput = streams[0],
                                         .hStdOutput = streams[1],
                                         .hStdError = streams[2]},
                         .lpAttributeList = attributes};
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(invocation.Application.c_str(), invocation.CommandLine.data(), nullptr, nullptr, TRUE,
                      flags | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                      command.Env ? environment.data() : nullptr,
                      work_dir.empty() ? nullptr : work_dir.c_str(), &startup.StartupInfo, &started)) {
    return internal::StartError(command, LastError("fork/exec", program));
  }
  return Spawned{
      .ID = started.dwProcessId, .Process = Own(started.hProcess), .MainThread = Own(started.hThread)};
}

}  // namespace

std::optional<std::string> FindProgram(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (HasFolder(name)) return WithExtension(std::string(name));
  for (const std::string& entry : SplitTrimmed(Getenv("PATH"), ";")) {
    const std::string_view folder = Trim(entry, "\"");
    if (!path::IsAbs(folder)) continue;
    if (auto program = WithExtension(path::Join(folder, name))) return program;
  }
  return std::nullopt;
}

Status SetKillOnClose(const Handle& job, bool allow_breakaway) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (allow_breakaway ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
  if (!SetInformationJobObject(Raw(job), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return LastError("SetInformationJobObject");
  }
  return {};
}

Result<Spawned> Spawn(const Command& command, StandardStreams streams, DWORD flags) {
  TRY(internal::CheckCommand(command));
  const std::string program = TRY(ResolveProgram(command));
  const Handle in = TRY(Inheritable(streams.In));
  const Handle out = TRY(Inheritable(streams.Out));
  const Handle err = TRY(Inheritable(streams.Err));
  return Launch(program, command, {Raw(in), Raw(out), Raw(err)}, flags);
}

namespace {

// A file that a child appends to: absent when the path is empty or the file cannot be opened, and the stream
// then goes to the null device.
std::optional<File> OpenForAppend(const std::string& path) {
  if (path.empty()) return std::nullopt;
  Result<File> file = File::Open(path, Access::kWrite, Creation::kOpenOrCreate, kPrivateFile);
  if (!file) return std::nullopt;
  const Result<FileInfo> info = file->Stat();
  if (!info || !file->Seek(info->Size)) return std::nullopt;
  return std::move(*file);
}

Result<Handle> KillOnCloseJob(bool allow_breakaway) {
  Handle job = Own(CreateJobObjectW(nullptr, nullptr));
  if (!job) return LastError("CreateJobObject");
  TRY(SetKillOnClose(job, allow_breakaway));
  return job;
}

class WindowsLoggedChild final : public LoggedChild {
 public:
  WindowsLoggedChild(Spawned child, Handle job, std::string job_problem)
      : child_(std::move(child)), job_(std::move(job)), job_problem_(std::move(job_problem)) {}

  Pid ID() const override { return child_.ID; }
  std::string JobProblem() const override { return job_problem_; }

  std::optional<int> Wait() override {
    const bool ended = ::WaitForSingleObject(Raw(child_.Process), INFINITE) == WAIT_OBJECT_0;
    std::lock_guard lock(mutex_);
    waited_ = true;
    DWORD code = 0;
    if (!ended || killed_ || !::GetExitCodeProcess(Raw(child_.Process), &code)) return std::nullopt;
    return static_cast<int>(code);
  }

  // The child and its descendants, as a signal to its process group ends them elsewhere. Its job ends also
  // those whose parent has gone, which no walk of the process tree finds.
  void Kill() override {
    std::lock_guard lock(mutex_);
    if (waited_) return;
    killed_ = true;
    if (job_) ::TerminateJobObject(Raw(job_), 1);
    KillProcessTree(child_.ID).Ignore();
  }

 private:
  Spawned child_;
  Handle job_;  // Its closing ends what the child left running.
  std::string job_problem_;
  std::mutex mutex_;
  bool waited_ = false;
  bool killed_ = false;
};

}  // namespace

Result<std::unique_ptr<LoggedChild>> LoggedChild::Start(const Command& command,
                                                        const std::string& stdout_path,
                                                        const std::string& stderr_path) {
  // One file for both streams is opened once: two handles would each write from their own position and
  // overwrite what the other wrote.
  const bool shared = stderr_path == stdout_path;
  const std::optional<File> out = OpenForAppend(stdout_path);
  const std::optional<File> err = shared ? std::nullopt : OpenForAppend(stderr_path);
  const std::optional<File>& err_file = shared ? out : err;
  const Handle none;
  // Held back until it is in its job, so that nothing it starts escapes the job.
  const DWORD suspended = command.EndsWithParent ? CREATE_SUSPENDED : 0;
  Spawned child =
      TRY(Spawn(command, {none, out ? out->NativeHandle() : none, err_file ? err_file->NativeHandle() : none},
                CREATE_NEW_PROCESS_GROUP | suspended));
  Handle job;
  std::string job_problem;
  if (command.EndsWithParent) {
    // A child that ends politely may start programs that outlive it (see StartDetached), as on Linux, where
    // no guard adopts its orphans.
    Result<Handle> made = KillOnCloseJob(command.EndsPolitely);
    if (made && !AssignProcessToJobObject(Raw(*made), Raw(child.Process))) {
      made = LastError("AssignProcessToJobObject");
    }
    if (made) {
      job = std::move(*made);
    } else {
      job_problem = made.error().Message();
    }
    ResumeThread(Raw(child.MainThread));
  }
  return std::unique_ptr<LoggedChild>(
      std::make_unique<WindowsLoggedChild>(std::move(child), std::move(job), std::move(job_problem)));
}

Status ReplaceProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return Errorf("no program to run in place of this one");
  // Wrapped to be handed on, and released rather than closed: they stay this process's.
  const auto standard = [](DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    return handle == nullptr || handle == INVALID_HANDLE_VALUE ? Handle() : Own(handle);
  };
  Handle in = standard(STD_INPUT_HANDLE);
  Handle out = standard(STD_OUTPUT_HANDLE);
  Handle err = standard(STD_ERROR_HANDLE);
  const ScopeExit keep([&] {
    in.Release();
    out.Release();
    err.Release();
  });
  const Spawned child = TRY(Spawn({.Argv = argv}, {in, out, err}, 0));
  DWORD code = 1;
  if (::WaitForSingleObject(Raw(child.Process), INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(Raw(child.Process), &code)) {
    code = 1;
  }
  ::ExitProcess(code);
}

Result<Pid> StartDetached(const Command& command, const std::string& log_path) {
  // Git for Windows' shell cannot write to a handle that may only append.
  File log = TRY(File::Open(log_path, Access::kWrite));
  const FileInfo info = TRY(log.Stat());
  TRY(log.Seek(info.Size));
  const Handle no_input;
  const StandardStreams streams{no_input, log.NativeHandle(), log.NativeHandle()};
  // It leaves this process's job where the job lets it, and stays in it where the job does not.
  Result<Spawned> child = Spawn(command, streams, CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB);
  if (!child) child = Spawn(command, streams, CREATE_NEW_PROCESS_GROUP);
  if (!child) return child.error();
  return child->ID;
}

}  // namespace qv::os
