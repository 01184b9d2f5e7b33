/*
 * Starts a child with up to three pipes and drives it through one object. Start makes the pipes
 * and an eventfd, spawns the child and keeps the near ends. A caller then pulls events from Next
 * until it gives kFinished, which takes both the child's exit and the end of its output streams.
 * Kill and Reap share the lock on the exit code and raise the eventfd, which wakes a waiting Next
 * or Write.
 */
#include "os/process.h"

#include <array>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/guarded.h"
#include "os/error.h"
#include "os/posix/spawn.h"
#include "os/posix/syscall.h"

namespace qv::os {
namespace {

using enum ProcessEvent::Kind;

struct Pipe {
  Handle Ours;
  Handle Theirs;
};

enum class Flow { kToChild, kFromChild };

// pipe2 gives the reading end first, so for a pipe to the child, whose writing end is ours, the
// two are swapped. Only our end is made non-blocking: Next and Write wait in poll, while the child
// gets ordinary blocking streams.
Result<Pipe> MakePipe(Flow flow) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return LastError("pipe");
  if (flow == Flow::kToChild) std::swap(ends[0], ends[1]);
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  return Pipe{.Ours = Handle(ends[0]), .Theirs = Handle(ends[1])};
}

// A write whose reader is gone fails with EPIPE and raises no signal, however the program treats SIGPIPE.
ssize_t WriteQuietly(int fd, std::string_view data) {
  sigset_t broken_pipe;
  sigset_t previous;
  ::sigemptyset(&broken_pipe);
  ::sigaddset(&broken_pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &broken_pipe, &previous);
  const ssize_t written = ::write(fd, data.data(), data.size());
  const int code = errno;
  // The zero timeout takes a SIGPIPE that the write left pending, or returns at once if there is
  // none. Restoring the mask with it still pending would deliver it.
  const timespec no_wait{};
  ::sigtimedwait(&broken_pipe, nullptr, &no_wait);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // sigtimedwait fails with EAGAIN when nothing is pending, which Write would mistake for a full
  // pipe.
  errno = code;
  return written;
}

class PosixProcess final : public Process {
 public:
  PosixProcess(Spawned child, Handle released, Handle in, Handle out, Handle err)
      : child_(std::move(child)),
        released_(std::move(released)),
        in_(std::move(in)),
        outputs_{{{kStdout, std::move(out)}, {kStderr, std::move(err)}}} {}

  ~PosixProcess() override {
    Kill();
    Reap();
  }

  Pid ID() const override { return child_.Program; }

  ProcessEvent Next(std::optional<std::chrono::milliseconds> timeout) override {
    while (!exited_ || outputs_[0].Source || outputs_[1].Source) {
      // Taking turns keeps a flood on one stream from starving the other.
      std::swap(outputs_[0], outputs_[1]);
      // poll skips a negative descriptor, so an exit or interruption already reported does not
      // wake it again. A poll cut short by a signal leaves every revents at 0, and the loop comes
      // round.
      std::array<pollfd, 4> watched{{{.fd = Fd(outputs_[0].Source), .events = POLLIN},
                                     {.fd = Fd(outputs_[1].Source), .events = POLLIN},
                                     {.fd = exited_ ? -1 : Fd(child_.Exit), .events = POLLIN},
                                     {.fd = interrupted_ ? -1 : Fd(released_), .events = POLLIN}}};
      if (::poll(watched.data(), watched.size(), timeout ? static_cast<int>(timeout->count()) : -1) == 0) {
        return {kTimedOut};
      }
      if (watched[2].revents != 0) return Once(exited_, kExited);
      if (watched[3].revents != 0) return Once(interrupted_, kInterrupted);
      for (size_t i = 0; i < outputs_.size(); ++i) {
        if (watched[i].revents == 0) continue;
        if (const std::string_view data = Read(outputs_[i].Source); !data.empty()) {
          return {outputs_[i].Kind, data};
        }
      }
    }
    return {kFinished};
  }

  Status Write(std::string_view data) override {
    if (!in_) return SystemError(EBADF, "write", "to child");
    while (!data.empty()) {
      std::array<pollfd, 2> watched{
          {{.fd = Fd(in_), .events = POLLOUT}, {.fd = Fd(released_), .events = POLLIN}}};
      ::poll(watched.data(), watched.size(), -1);
      // Once Kill or Reap has raised released_ it stays readable, so a writer stuck on a full pipe
      // gets out with EPIPE.
      if (watched[1].revents != 0) return SystemError(EPIPE, "write", "to child");
      const ssize_t written = WriteQuietly(Fd(in_), data);
      if (written >= 0) {
        data.remove_prefix(static_cast<size_t>(written));
      } else if (errno != EAGAIN && errno != EINTR) {
        return LastError("write", "to child");
      }
    }
    return {};
  }

  void CloseStdin() override { in_.Close().Ignore(); }

  void Kill() override {
    const auto exit_code = exit_code_.Lock();
    // Once reaped, the id may belong to another process. Reap takes the same lock, so it cannot
    // free the id between this check and the signals.
    if (*exit_code) return;
    KillProcessTree(child_.ID).Ignore();
    ::kill(-child_.ID, SIGKILL);
    ::eventfd_write(Fd(released_), 1);
  }

  int Reap() override {
    const auto exit_code = exit_code_.Lock();
    if (!*exit_code) {
      int status = 0;
      // A child that has ended is worth waiting for: a tracer holds its exit code back for a moment.
      const int options = HasEnded() ? 0 : WNOHANG;
      const pid_t reaped = RetryOnInterrupt([&] { return ::waitpid(child_.ID, &status, options); });
      // With WNOHANG, 0 means that the child still runs: it is handed to ReapLater and -1 is
      // recorded, so no later Kill or Reap here touches its id.
      if (reaped == 0) ReapLater({.ID = child_.ID, .Exit = std::move(child_.Exit)});
      *exit_code = reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (reaped > 0 && WIFSIGNALED(status)) {
        ending_signal_ = WTERMSIG(status);
        dumped_core_ = WCOREDUMP(status);
      }
      ::eventfd_write(Fd(released_), 1);
    }
    return **exit_code;
  }

  std::optional<int> EndingSignal() const override {
    const auto exit_code = exit_code_.Lock();
    return ending_signal_;
  }

  bool DumpedCore() const override {
    const auto exit_code = exit_code_.Lock();
    return dumped_core_;
  }

 private:
  struct Output {
    ProcessEvent::Kind Kind;
    Handle Source;
  };

  static ProcessEvent Once(bool& reported, ProcessEvent::Kind kind) {
    reported = true;
    return {kind};
  }

  bool HasEnded() const {
    pollfd exit{.fd = Fd(child_.Exit), .events = POLLIN};
    return ::poll(&exit, 1, 0) > 0;
  }

  // Closes the pipe at its end.
  std::string_view Read(Handle& pipe) {
    const ssize_t count = RetryOnInterrupt([&] { return ::read(Fd(pipe), buffer_.data(), buffer_.size()); });
    if (count > 0) return {buffer_.data(), static_cast<size_t>(count)};
    // EAGAIN means only that the pipe is empty for now. End of file or another error closes it,
    // and Next needs both closed before it can finish.
    if (count == 0 || errno != EAGAIN) pipe.Close().Ignore();
    return {};
  }

  Spawned child_;
  // Readable from the first Kill or Reap on.
  Handle released_;
  Handle in_;
  std::array<Output, 2> outputs_;
  // Set by Reap. Until then the child, if only as a zombie, keeps its id from naming a stranger.
  Guarded<std::optional<int>> exit_code_;
  // Set by Reap, under the lock of exit_code_, when a signal ended the child.
  std::optional<int> ending_signal_;
  // Set with it.
  bool dumped_core_ = false;
  bool exited_ = false;
  bool interrupted_ = false;
  // An output event's text points in here and lasts until a later Next reads again.
  std::array<char, 64 * 1024> buffer_;
};

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const Command& command, Pipes pipes) {
  Pipe in;
  Pipe err;
  if (pipes.Stdin) in = TRY(MakePipe(Flow::kToChild));
  Pipe out = TRY(MakePipe(Flow::kFromChild));
  if (pipes.Stderr == Pipes::Errors::kSeparate) err = TRY(MakePipe(Flow::kFromChild));
  Handle released(::eventfd(0, EFD_CLOEXEC));
  if (!released) return LastError("eventfd");

  // Merged errors go to the write end of the output pipe, so both streams arrive as kStdout in the
  // order written.
  const Handle& errors = pipes.Stderr == Pipes::Errors::kMerged ? out.Theirs : err.Theirs;
  Spawned child = TRY(Spawn(command, {.In = Fd(in.Theirs), .Out = Fd(out.Theirs), .Err = Fd(errors)}));
  return std::unique_ptr<Process>(std::make_unique<PosixProcess>(
      std::move(child), std::move(released), std::move(in.Ours), std::move(out.Ours), std::move(err.Ours)));
}

}  // namespace qv::os
