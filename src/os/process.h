#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "os/process_table.h"
#include "os/system.h"

// Starting child processes. Most code wants platform/proc, which is built on this.
namespace qv::os {

inline constexpr ErrorKind kErrExecutableNotFound{kWindows ? "executable file not found in %PATH%"
                                                           : "executable file not found in $PATH"};

// The program that `name` stands for. A name with a folder is checked where it is; any other is
// searched in the absolute folders of PATH, never in the current one. Windows also tries the
// extensions of PATHEXT.
std::optional<std::string> FindProgram(std::string_view name);

struct Command {
  // The program and its arguments; not empty. A relative path starts at WorkDir.
  std::vector<std::string> Argv;
  // Empty means this process's folder.
  std::string WorkDir = {};
  // The whole environment as "NAME=value" entries. Absent means this process's.
  std::optional<std::vector<std::string>> Env = {};
  // The child and all that it started are killed when this process ends, however it ends, within moments:
  // on Linux by a guard, a small process that stands between the two, gets the parent-death signal and adopts
  // the child's orphans; on Windows by closing its job object. What the child leaves running when it exits
  // ends then too, on Windows once the child has been let go of. A guard is this program run anew, so on
  // Linux it takes a program whose main begins with StartProgram; in any other the parent-death signal ends
  // the child alone.
  bool EndsWithParent = false;
  // With EndsWithParent on Linux, the child itself gets SIGTERM instead, and no guard, so that it ends in its
  // orderly way and takes its own descendants along. What it starts with StartDetached outlives it, on
  // Windows too, where that leaves its job.
  bool EndsPolitely = false;
  // TCP ports that the child, and everything it starts, may not connect to, on any address, nor to abstract
  // Unix sockets where the kernel can bar those (see ProbePortGuard). Where they cannot be barred, the start
  // fails.
  std::vector<int> DeniedTcpPorts = {};
};

// Where a child's standard streams lead. Standard output is always a pipe.
struct Pipes {
  enum class Errors { kSeparate, kMerged, kDiscarded };

  // Without it the child reads the null device.
  bool Stdin = false;
  Errors Stderr = Errors::kSeparate;
};

struct ProcessEvent {
  enum class Kind {
    kStdout,
    kStderr,
    kExited,       // Reported once. Output may follow it.
    kInterrupted,  // Reported once, after Kill.
    kTimedOut,
    kFinished,  // The process has exited and its output has ended.
  };

  Kind What;
  // Up to 64 KiB of output, valid until the next call of Next.
  std::string_view Data = {};
};

// A running child. It has no console window, default signal handling, nothing inherited but its
// standard streams, and a session (a job object on Windows) of its own. Under a guard, ID is still the
// child's own.
//
// One thread reads with Next and ends with Reap, one at a time writes, and any may call Kill.
class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(const Command& command, Pipes pipes);

  // Kills the tree of a child that was not reaped.
  virtual ~Process() = default;

  virtual Pid ID() const = 0;

  // Waits for what happens next; without a timeout for as long as it takes.
  virtual ProcessEvent Next(std::optional<std::chrono::milliseconds> timeout) = 0;

  // Blocks until the child has taken all of `data`. Fails once it is killed or reaped.
  virtual Status Write(std::string_view data) = 0;
  virtual void CloseStdin() = 0;

  // Ends the child and its descendants by force and wakes Next and Write. Does nothing after Reap.
  virtual void Kill() = 0;

  // Lets go of the child and gives its exit status: -1 if a signal ended it or it still runs.
  // Descendants that outlive it are left alone, unless it ends with its parent.
  virtual int Reap() = 0;
  // The number of the signal that ended the child, once Reap has found it ended by one.
  virtual std::optional<int> EndingSignal() const { return std::nullopt; }
  // Whether the system made a core of the child as that signal ended it. Never on Windows, which has none.
  virtual bool DumpedCore() const { return false; }
};

// A child whose standard output and error are appended to files. One thread waits for it; any may kill it.
class LoggedChild {
 public:
  // Each stream goes to its file, opened for appending and created when missing; an empty path, or a file
  // that cannot be opened, leads that stream to the null device. Fails only when the program cannot start.
  static Result<std::unique_ptr<LoggedChild>> Start(const Command& command, const std::string& stdout_path,
                                                    const std::string& stderr_path);
  // Reaps a child that was not waited for, in the background.
  virtual ~LoggedChild() = default;
  virtual Pid ID() const = 0;
  // Blocks until the child has exited. Its exit code; absent when a signal ended it or the wait failed.
  virtual std::optional<int> Wait() = 0;
  // Ends the child, its process group and its descendants by force, also those in a group or session of
  // their own. Does nothing once Wait has returned.
  virtual void Kill() = 0;
  // On Windows, a child started with EndsWithParent runs in a job of its own that ends it, and whatever it
  // started, when this process ends, and ends what it left running once it has exited and been let go of.
  // Why the system refused that job; empty when the child has one or needs none.
  virtual std::string JobProblem() const { return {}; }
};

// Starts a program that may outlive this process, without input and with both of its output
// streams appended to the existing file `log_path`. On Windows it leaves this process's job if the job lets
// it (see EndsPolitely), and otherwise ends with the job.
Result<Pid> StartDetached(const Command& command, const std::string& log_path);

// Runs the program `argv` (its first entry a path) in place of this process, so that what started this
// one, a terminal or a service manager, follows the new program: it has the same standard streams and
// environment, and nothing else that this process opened. On Linux the process image is replaced and keeps
// its id, parent and session. Windows cannot do that: the program is started with this process's standard
// streams, and this process waits for it and ends with its exit code. On Linux, this program's own path
// whose file was deleted while it ran runs its image again. Returns only when the program could not be
// started.
Status ReplaceProcess(const std::vector<std::string>& argv);

}  // namespace qv::os
