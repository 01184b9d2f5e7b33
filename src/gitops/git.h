#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/text.h"
#include "platform/proc/proc.h"

// The one way to start git, and the forms that its output takes.
//
//   GitResult log = RunGit(ctx, {"log", "-1", "--format=%B", revision}, {.WorkDir = checkout});
//   if (!log.OK()) return Errorf("git log failed: {}", log.Message());
namespace qv::gitops {

// One argument of git. A string literal is passed as it stands. Any other text counts as a value from
// outside, and is refused when it begins with "-", since git would read it as an option.
struct Arg {
  Arg(const char* literal) : Text(literal), Trusted(true) {}
  Arg(std::string value) : Text(std::move(value)) {}
  Arg(std::string_view value) : Text(value) {}

  std::string Text;
  bool Trusted = false;
};

using Args = std::vector<Arg>;

// A text that may begin with "-": an option put together at run time, or the value that follows "-m".
Arg Verbatim(std::string_view text);

// `args`, then "--" and the paths, whatever they begin with.
Args WithPaths(Args args, std::span<const std::string> paths);

// `args` behind the option that keeps git from starting its automatic upkeep of the object store when the
// command ends. A task's mirror is looked after once a task, by the fetch that prepares the worktree; the
// commands that follow it there would only look at the same store again.
Args WithoutUpkeep(const Args& args);

// The same refusal, for an operation that must not start at all: `base branch must not begin with "-"`.
Status RefuseOptionLike(std::string_view what, std::string_view value);

struct GitResult {
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  // Why git did not run to its end: a refused argument, a failed start or the end of the context. ExitCode
  // is then -1 and Stderr is this error's message.
  std::optional<Error> Err;

  static GitResult NotRun(const Error& error) { return {-1, "", error.Message(), error}; }

  bool OK() const { return ExitCode == 0; }
  // The trimmed standard output of a command that succeeded, else "".
  std::string Answer() const { return OK() ? std::string(Trim(Stdout)) : std::string(); }
  // The trimmed standard error.
  std::string Complaint() const { return std::string(Trim(Stderr)); }
  // What goes into an error message: Complaint, else the trimmed standard output, redacted and cut to
  // 600 characters.
  std::string Message() const;
  // Why a command that did not succeed failed: Err where git did not run to its end, else Message.
  Error Failure() const { return Err ? *Err : Error(Message()); }
};

// The refusal of a command, or a question, in a checkout that was left empty.
inline constexpr ErrorKind kErrNoCheckout{"no checkout folder given"};

// Runs git with `args`, which do not include "git" itself. Of the environment of `options`, by default this
// process's, git gets only what GitEnvironment keeps, the folders that it names (GIT_DIR and the object
// stores) and GIT_TRACE_SETUP, by which a caller asks where git found the repository; it runs no hook, no
// fsmonitor and no program that the repository's own configuration names (see hardening.h). In a checkout
// that a run has pinned, git works in the git folders noted then, unless the caller names GIT_DIR itself (see
// pinned_folders.h). Git has no terminal and never asks for credentials. Hosting tokens come only with
// Ops::Run.
GitResult RunGit(const Context& ctx, const Args& args, proc::RunOptions options = {});

// Has git read the configuration's program keys for the commands that RunGit would run in `folder`, a
// checkout, with `env`, and runs nothing else. While its files stay as they are, a reading that could be kept
// serves those commands (see hardening.h); one taken a while after the checkout was made can be kept, where
// those of the commands right after its making cannot.
void ReadConfigurationAhead(const Context& ctx, std::string_view folder,
                            const proc::Env& env = proc::Env::Current());

// The path that git printed as `printed` in output without "-z": one in double quotes loses them and has its
// escapes decoded, any other is returned as it is.
std::string UnquotePath(std::string_view printed);

// The non-empty pieces of output that was asked for with "-z".
std::vector<std::string> SplitNul(std::string_view output);

// Whether the folder holds ".git". In any other folder git would work on a repository further up.
bool IsCheckoutRoot(std::string_view folder);

// 40 or 64 lower-case hexadecimal digits.
bool IsObjectID(std::string_view text);

}  // namespace qv::gitops
