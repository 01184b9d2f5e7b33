#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "os/process_table.h"
#include "platform/proc/env.h"

// Child programs. None shows a console window, and the end of a run's context kills its whole process
// tree. A non-zero exit status is a result, never an error. Once a child has exited or been killed, its
// output is awaited for 3 s at most, since a grandchild may hold the pipes open.
//
// For a run that is read while it goes on, see stream.h and duplex.h.
namespace qv::proc {

// The program, which LookPath resolves, and its arguments.
using Argv = std::vector<std::string>;
using os::Pid;

inline constexpr ErrorKind kErrEmptyCommand{"proc: empty command"};

// The names under which output is delivered.
inline constexpr std::string_view kStdout = "stdout";
inline constexpr std::string_view kStderr = "stderr";

// An unfinished line that has grown longer than this is delivered as it is.
inline constexpr size_t kMaxLine = size_t{8} << 20;

inline constexpr size_t kKeepAll = std::numeric_limits<size_t>::max();

// Takes kStdout or kStderr and bytes that are valid only during the call.
using OutputCallback = std::function<void(std::string_view stream, std::string_view bytes)>;

struct RunOptions {
  // Empty means this process's folder.
  std::string WorkDir = {};
  // The child's whole environment. Absent means this process's.
  std::optional<proc::Env> Env = {};
  std::string Stdin = {};
  // The child and whatever it started die with this process, however it ends, and what it leaves running
  // ends when it exits (see os::Command). For agents, which must not work on unseen after a crash.
  bool EndsWithParent = false;
  // TCP ports that the child and all it starts may not connect to (see os::Command).
  std::vector<int> DeniedTcpPorts = {};

  // The rest is for Run alone, which makes the calls on its caller's thread.

  bool DiscardStderr = false;
  // Gets each line without its line feed and the carriage returns before it. A last line that has no
  // line feed is not passed.
  OutputCallback OnLine = {};
  // Gets the output in chunks as it arrives.
  OutputCallback OnOutput = {};
  // Only this many bytes from the end of each stream are captured; 0 captures nothing.
  size_t KeepLast = kKeepAll;
};

struct Output {
  // -1 when the process ended without a status, as by a signal.
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
};

// Runs a program to its end. Fails when it cannot be started or the context ends.
Result<Output> Run(const Context& ctx, const Argv& argv, const RunOptions& options = {});

struct PartialOutput : Output {
  // What Run would have failed with. ExitCode is then 0.
  std::optional<Error> Err;
};

// As Run, for a caller that also wants what a cancelled or timed-out program had printed.
PartialOutput RunPartial(const Context& ctx, const Argv& argv, const RunOptions& options = {});

// Runs a command line through `sh -c` and gives its exit code. Each line of its merged output goes to
// `on_line` on the caller's thread, line feed included; nothing is kept.
Result<int> RunShellStreamed(const Context& ctx, std::string_view command, std::string_view work_dir,
                             const std::optional<Env>& env,
                             const std::function<void(std::string_view line)>& on_line);

struct Detached {
  Pid ID = 0;
  // Where this run's output begins in the log.
  int64_t LogOffset = 0;
};

// Starts a program that nothing cancels and that outlives this process. Its output is appended to the log
// behind a header with the time and the label, or the command when the label is empty. Without `env` it
// gets this process's environment.
Result<Detached> SpawnDetached(const Argv& argv, std::string_view work_dir, const std::string& log_path,
                               std::string_view label, const std::optional<Env>& env = std::nullopt);

// Finds a program on PATH or, on Windows, in the folders of a standard Git installation.
std::optional<std::string> LookPath(std::string_view name);

// Whether a run failed because there is no such program.
bool IsNotFound(const Error& error);

// Whether the process runs, whoever owns it.
bool Alive(Pid pid);

// Kills a process and its descendants. An id of 0 or less is no error and does nothing.
Status KillPid(Pid pid);

// A variable that a child and its descendants carry in their environment, so that they can be found later,
// also by another process.
struct Mark {
  std::string Name;
  std::string Value;
};

// Kills the tree of every other process whose environment holds the mark exactly, and tells how many there
// were. Processes whose environment cannot be read are spared.
size_t KillMarked(const Mark& mark);

// Kills the tree of every other process whose command line holds `pattern` with no letter or digit on either
// side, and tells how many there were.
// Only a plain token counts: 3 to 128 letters, digits, "_", ".", ":" or "-", the first a letter or digit; any
// other pattern kills nothing.
size_t KillByPattern(std::string_view pattern);

}  // namespace qv::proc
