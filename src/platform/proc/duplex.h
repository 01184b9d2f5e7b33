#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/sync.h"
#include "os/process.h"
#include "platform/proc/proc.h"
#include "platform/proc/tail_buffer.h"

namespace qv::proc {

inline constexpr ErrorKind kErrClosedPipe{"io: read/write on closed pipe"};

// A line-wise dialogue with a long-lived program, usable from any thread. Destroying it kills the program
// and waits for its end.
class Duplex {
 public:
  Duplex(const Context& ctx, std::unique_ptr<os::Process> process);
  ~Duplex() { Kill(); }

  // Standard output, each line without its "\n" or "\r\n". Closed after Exited is set.
  Channel<std::string>& Lines() { return lines_; }

  // Writes the line and a line feed, waiting for the child to take them or for the run to end. Fails with
  // kErrClosedPipe after CloseStdin.
  Status Send(std::string_view line);
  void CloseStdin();

  // Closes standard input, gives the program `grace` to end, then kills it. Returns its exit code.
  int Shutdown(Duration grace);

  // Kills the process tree without waiting for its end.
  void Kill() { run_.Cancel(); }

  // Set once ExitCode is final: the process has ended, or was killed and is left to end in the background.
  // A program under a guard may still be ending when its guard has.
  const Event& Exited() const { return exited_; }
  // 0 while it runs; -1 when it ended without a status.
  int ExitCode() const { return exit_code_; }

  // The last 64 KiB of standard error, without what is not valid UTF-8.
  std::string Stderr() const;
  // Whether that tail is full, so that it may begin in the middle of something.
  bool StderrFull() const { return stderr_.Lock()->Full(); }

 private:
  void Read();

  CancelScope run_;
  std::unique_ptr<os::Process> process_;
  Guarded<bool> stdin_closed_;
  Guarded<TailBuffer> stderr_{TailBuffer(size_t{64} << 10)};
  Channel<std::string> lines_{256};
  std::atomic<int> exit_code_ = 0;
  Event exited_;
  std::jthread reader_;
};

// Starts a program with the WorkDir and Env of `options`.
Result<std::unique_ptr<Duplex>> RunDuplex(const Context& ctx, const Argv& argv,
                                          const RunOptions& options = {});

}  // namespace qv::proc
