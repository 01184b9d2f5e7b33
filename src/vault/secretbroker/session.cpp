/*
 * Runs a command with a task's secrets in its environment and gives back output in which they are
 * replaced by markers. Exec bounds the time, lets an optional launcher change the command, and
 * keeps the end of each stream. Present then redacts that and only afterwards cuts it to the size
 * of an answer, since a cut through a secret would leave a piece that no longer matches.
 */
#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "base/stable_sort.h"
#include "base/text.h"
#include "vault/secretbroker/secretbroker.h"

namespace qv::secretbroker {
namespace {

constexpr Duration kDefaultTimeout = 2min;
constexpr Duration kMaxTimeout = 10min;
constexpr size_t kMaxAnswerChars = 65536;
// Of each stream. Far more than an answer holds, since redaction shortens the text.
constexpr size_t kKeptBytes = size_t{4} << 20;

}  // namespace

Session::Session(std::string task_key, std::string cwd, proc::Env base_env, StringMap<std::string> secrets,
                 Launcher launch)
    : task_key_(std::move(task_key)),
      cwd_(std::move(cwd)),
      env_(std::move(base_env)),
      secrets_(std::move(secrets)),
      launch_(std::move(launch)) {
  // Secrets replace base variables of the same name. The member is read here because the parameter
  // has been moved from.
  env_.SetAll(secrets_);
}

Result<ExecResult> Session::Exec(const Context& ctx, const proc::Argv& argv, std::string input,
                                 Duration timeout) const {
  if (argv.empty() || argv.front().empty()) return kErrEmptyCommand;

  const CancelScope limited =
      ctx.WithTimeout(timeout > 0s ? std::min(timeout, kMaxTimeout) : kDefaultTimeout);
  Launch launch{.Cmd = argv};
  if (launch_) launch = TRY(launch_(limited, argv));
  const proc::PartialOutput run = proc::RunPartial(limited, launch.Cmd,
                                                   {.WorkDir = cwd_,
                                                    .Env = env_,
                                                    .Stdin = std::move(input),
                                                    .DeniedTcpPorts = std::move(launch.DeniedTcpPorts),
                                                    .KeepLast = kKeptBytes});
  // Running out of time is a result, marked TimedOut with the output so far; other errors discard
  // the output.
  if (run.Err && !run.Err->Is(kErrDeadlineExceeded)) return *run.Err;

  // A stream that exactly fills the limit is taken as cut, as the two cases look the same here.
  vault::Redacted out = Present(run.Stdout, run.Stdout.size() == kKeptBytes);
  vault::Redacted err = Present(run.Stderr, run.Stderr.size() == kKeptBytes);
  return ExecResult{
      .ExitCode = run.ExitCode,
      .Stdout = std::move(out.Text),
      .Stderr = std::move(err.Text),
      .Redactions = out.Count + err.Count,
      .TimedOut = run.Err.has_value(),
  };
}

vault::Redacted Session::Redact(std::string_view text) const {
  std::vector<std::string> names = Names();
  // Longest first, so that a secret contained in another does not break up the longer one before
  // it is matched.
  StableSort(names, std::greater(), [&](const std::string& name) { return secrets_.at(name).size(); });

  std::string rest(text);
  int64_t count = 0;
  for (const std::string& name : names) {
    vault::Redacted pass = vault::RedactEncodings(rest, secrets_.at(name), fmt::format("[{}:hidden]", name));
    rest = std::move(pass.Text);
    count += pass.Count;
  }
  vault::Redacted redacted = vault::Redact(std::move(rest));
  redacted.Count += count;
  return redacted;
}

// Hexadecimal is the longest spelling of a secret.
size_t Session::LongestForm() const {
  size_t longest = vault::LongestValue();
  for (const auto& [name, value] : secrets_) longest = std::max(longest, 2 * value.size());
  return longest;
}

vault::Redacted Session::Present(std::string_view output, bool lost_start) const {
  vault::Redacted redacted = Redact(output);
  if (lost_start) {
    // What was kept may begin inside a secret, which then no longer matches, so that stretch is dropped.
    const std::string doubtful = Redact(output.substr(0, LongestForm())).Text;
    // Drops the part on which both redactions agree. If the kept bytes start with the last 4304 of
    // a repeated 10000-byte secret, the longest known, the first 20000 redact to that tail, one
    // marker and 5696 loose bytes. The texts part after the marker, so the tail goes with it.
    redacted.Text.erase(redacted.Text.begin(), std::ranges::mismatch(redacted.Text, doubtful).in1);
  }
  redacted.Text = Tail(redacted.Text, kMaxAnswerChars);
  return redacted;
}

}  // namespace qv::secretbroker
