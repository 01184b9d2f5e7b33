#include "os/process.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/crypto.h"
#include "base/guarded.h"
#include "os/error.h"
#include "os/windows/spawn.h"
#include "os/windows/win32.h"

namespace qv::os {
namespace {

using enum ProcessEvent::Kind;

constexpr DWORD kChunkSize = 64 * 1024;
// Half the pipe's buffer. Under Wine, which the Windows build is tested under, a write larger than the
// buffer waits with part of its bytes taken, and a signal that arrives then ends the writer.
constexpr DWORD kWriteChunkSize = kChunkSize / 2;

Result<Handle> MakeCompletionEvent() {
  Handle event = Own(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return LastError("CreateEvent");
  return event;
}

// Our end of a pipe, and the event that tells when its one operation is complete.
struct PipeEnd {
  Handle Pipe;
  Handle Complete;
};

struct Pipe {
  PipeEnd Ours;
  Handle Theirs;
};

enum class Flow { kToChild, kFromChild };

// A named pipe, because a wait on an anonymous one cannot be interrupted.
Result<Pipe> MakePipe(Flow flow) {
  const bool to_child = flow == Flow::kToChild;
  const std::wstring name = ToWide(R"(\\.\pipe\child-)" + crypto::RandomHex(16));
  const DWORD direction = to_child ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  Pipe pipe;
  pipe.Ours.Complete = TRY(MakeCompletionEvent());
  pipe.Ours.Pipe = Own(
      CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, kChunkSize, kChunkSize, 0, nullptr));
  if (!pipe.Ours.Pipe) return LastError("pipe");
  const DWORD access = to_child ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  pipe.Theirs = Own(CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!pipe.Theirs) return LastError("pipe");
  return pipe;
}

// One output stream of a child, with at most one read under way.
class OutputReader {
 public:
  OutputReader(ProcessEvent::Kind kind, PipeEnd end) : kind_(kind), end_(std::move(end)) {}
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  // The system must be done with the buffer before it goes.
  ~OutputReader() {
    if (!reading_) return;
    CancelIoEx(Raw(end_.Pipe), &overlapped_);
    Finish();
  }

  // The event to wait for before Finish, or null when the stream has ended.
  HANDLE Begin() {
    if (end_.Pipe && !reading_) {
      overlapped_ = {.hEvent = Raw(end_.Complete)};
      reading_ = ::ReadFile(Raw(end_.Pipe), buffer_.data(), kChunkSize, nullptr, &overlapped_) ||
                 GetLastError() == ERROR_IO_PENDING;
      if (!reading_) end_.Pipe.Close().Ignore();
    }
    return reading_ ? overlapped_.hEvent : nullptr;
  }

  ProcessEvent Finish() {
    reading_ = false;
    DWORD count = 0;
    if (!GetOverlappedResult(Raw(end_.Pipe), &overlapped_, &count, TRUE)) end_.Pipe.Close().Ignore();
    return {kind_, {buffer_.data(), count}};
  }

 private:
  ProcessEvent::Kind kind_;
  PipeEnd end_;
  OVERLAPPED overlapped_{};
  bool reading_ = false;
  std::array<char, kChunkSize> buffer_;
};

class WindowsProcess final : public Process {
 public:
  WindowsProcess(Spawned child, Handle job, Handle released, PipeEnd in, PipeEnd out, PipeEnd err)
      : child_(std::move(child)),
        job_(std::move(job)),
        released_(std::move(released)),
        in_(std::move(in)),
        out_(kStdout, std::move(out)),
        err_(kStderr, std::move(err)) {}

  ~WindowsProcess() override { Kill(); }

  Pid ID() const override { return child_.ID; }

  ProcessEvent Next(std::optional<std::chrono::milliseconds> timeout) override {
    for (;;) {
      // The wait prefers the first handle; taking turns keeps a flood from starving the other stream.
      std::swap(first_, second_);
      const HANDLE first = first_->Begin();
      const HANDLE second = second_->Begin();
      if (exited_ && first == nullptr && second == nullptr) return {kFinished};
      const HANDLE ready = WaitForAny(
          {exited_ ? nullptr : Raw(child_.Process), interrupted_ ? nullptr : Raw(released_), first, second},
          timeout ? static_cast<DWORD>(timeout->count()) : INFINITE);
      if (ready == nullptr) return {kTimedOut};
      if (ready == Raw(child_.Process)) return Once(exited_, kExited);
      if (ready == Raw(released_)) return Once(interrupted_, kInterrupted);
      const ProcessEvent output = (ready == first ? first_ : second_)->Finish();
      if (!output.Data.empty()) return output;
    }
  }

  Status Write(std::string_view data) override {
    if (!in_.Pipe) return SystemError(ERROR_INVALID_HANDLE, "write", "to child");
    while (!data.empty()) data.remove_prefix(TRY(WriteSome(data.substr(0, kWriteChunkSize))));
    return {};
  }

  void CloseStdin() override { in_.Pipe.Close().Ignore(); }

  void Kill() override {
    const auto exit_code = exit_code_.Lock();
    if (*exit_code) return;
    if (!job_ || !TerminateJobObject(Raw(job_), kKilledExitCode)) KillProcessTree(child_.ID).Ignore();
    SetEvent(Raw(released_));
  }

  int Reap() override {
    const auto exit_code = exit_code_.Lock();
    if (!*exit_code) {
      DWORD status = 0;
      const bool known = WaitForSingleObject(Raw(child_.Process), 0) == WAIT_OBJECT_0 &&
                         GetExitCodeProcess(Raw(child_.Process), &status);
      *exit_code = known ? static_cast<int>(status) : -1;
      SetEvent(Raw(released_));
    }
    return **exit_code;
  }

 private:
  static ProcessEvent Once(bool& reported, ProcessEvent::Kind kind) {
    reported = true;
    return {kind};
  }

  // The first signalled handle of those that are not null, or null when the time is up.
  static HANDLE WaitForAny(std::array<HANDLE, 4> handles, DWORD milliseconds) {
    const auto count =
        static_cast<DWORD>(std::remove(handles.begin(), handles.end(), nullptr) - handles.begin());
    const DWORD index = WaitForMultipleObjects(count, handles.data(), FALSE, milliseconds) - WAIT_OBJECT_0;
    return index < count ? handles[index] : nullptr;
  }

  Result<size_t> WriteSome(std::string_view chunk) {
    const HANDLE pipe = Raw(in_.Pipe);
    OVERLAPPED overlapped{.hEvent = Raw(in_.Complete)};
    if (!::WriteFile(pipe, chunk.data(), static_cast<DWORD>(chunk.size()), nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
      return LastError("write", "to child");
    }
    const bool released = WaitForAny({Raw(released_), overlapped.hEvent}, INFINITE) != overlapped.hEvent;
    if (released) CancelIoEx(pipe, &overlapped);
    DWORD count = 0;
    const bool written = GetOverlappedResult(pipe, &overlapped, &count, TRUE);
    // The child may have taken the last bytes and ended before this thread woke.
    if (written) return count;
    return released ? SystemError(ERROR_BROKEN_PIPE, "write", "to child") : LastError("write", "to child");
  }

  Spawned child_;
  // Empty where the system let the child join none.
  Handle job_;
  // Set from the first Kill or Reap on.
  Handle released_;
  PipeEnd in_;
  OutputReader out_;
  OutputReader err_;
  OutputReader* first_ = &out_;
  OutputReader* second_ = &err_;
  Guarded<std::optional<int>> exit_code_;
  bool exited_ = false;
  bool interrupted_ = false;
};

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const Command& command, Pipes pipes) {
  Pipe in;
  Pipe err;
  if (pipes.Stdin) in = TRY(MakePipe(Flow::kToChild));
  Pipe out = TRY(MakePipe(Flow::kFromChild));
  if (pipes.Stderr == Pipes::Errors::kSeparate) err = TRY(MakePipe(Flow::kFromChild));
  Handle released = TRY(MakeCompletionEvent());

  // Suspended, so that it is in the job before it can start anything. The job permits no breakaway: Git
  // for Windows' shell would use it for every command.
  const Handle& errors = pipes.Stderr == Pipes::Errors::kMerged ? out.Theirs : err.Theirs;
  Spawned child = TRY(Spawn(command, {in.Theirs, out.Theirs, errors}, CREATE_SUSPENDED));
  Handle job = Own(CreateJobObjectW(nullptr, nullptr));
  if (job && command.EndsWithParent) {
    // The system closes the handle when this process ends, however it ends, and the job's processes with it.
    SetKillOnClose(job).Ignore();
  }
  if (job && !AssignProcessToJobObject(Raw(job), Raw(child.Process))) job = Handle();
  ResumeThread(Raw(child.MainThread));
  return std::unique_ptr<Process>(std::make_unique<WindowsProcess>(std::move(child), std::move(job),
                                                                   std::move(released), std::move(in.Ours),
                                                                   std::move(out.Ours), std::move(err.Ours)));
}

}  // namespace qv::os
