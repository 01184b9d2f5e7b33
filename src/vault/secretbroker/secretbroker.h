#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "platform/proc/proc.h"
#include "vault/redactor.h"

// Lets an agent use secrets that it may not see: it holds a token, and the worker runs its commands with the
// secrets set and hides them in what comes back. Any thread may call anything here.
namespace qv::secretbroker {

inline constexpr std::string_view kTokenVariable = "AGENT_SECRET_TOKEN";
inline constexpr std::string_view kTokenHeader = "X-Secret-Token";

inline constexpr ErrorKind kErrEmptyCommand{"secretbroker: empty command"};

struct ExecResult {
  int ExitCode = 0;    // 0 after a time-out; -1 when the process ended without a status.
  std::string Stdout;  // The last 65,536 characters, as is Stderr.
  std::string Stderr;
  int64_t Redactions = 0;  // Of a flood, only those in the last megabytes.
  bool TimedOut = false;

  static void Fields(auto& self, auto&& field) {
    field("exit_code", self.ExitCode);
    field("stdout", self.Stdout);
    field("stderr", self.Stderr);
    field("redactions", self.Redactions);
    field("timed_out", self.TimedOut, json::kOmitEmpty);
  }
};

// How a session starts a command: as its agent is started, inside the agent's sandbox where it has one.
struct Launch {
  proc::Argv Cmd;
  std::vector<int> DeniedTcpPorts;  // For the start of Cmd.
};
using Launcher = std::function<Result<Launch>(const Context& ctx, const proc::Argv& argv)>;

// The hidden secrets of one agent process. It never changes.
class Session {
 public:
  // Without a launcher a command starts as it stands.
  Session(std::string task_key, std::string cwd, proc::Env base_env, StringMap<std::string> secrets,
          Launcher launch = {});

  const std::string& TaskKey() const { return task_key_; }
  std::vector<std::string> Names() const { return Keys(secrets_); }

  // Runs a command in the run's folder and environment, with the secrets on top. A `timeout` of zero or less
  // means two minutes, and none exceeds ten. Neither a time-out nor a non-zero exit is an error.
  Result<ExecResult> Exec(const Context& ctx, const proc::Argv& argv, std::string input,
                          Duration timeout) const;

  // Hides the session's secrets, also in Base64 and hexadecimal, and then all that the vault knows.
  vault::Redacted Redact(std::string_view text) const;

 private:
  size_t LongestForm() const;
  vault::Redacted Present(std::string_view output, bool lost_start) const;

  std::string task_key_;
  std::string cwd_;
  proc::Env env_;
  StringMap<std::string> secrets_;
  Launcher launch_;
};

struct Opened {
  std::string Token;
  Hold Close;  // The token works until this is released.
};

// Without secrets nothing is opened and the token is empty.
Opened Open(std::string_view task_key, std::string_view cwd, const proc::Env& base_env,
            const StringMap<std::string>& secrets, Launcher launch = {});

// Null unless the token is that of an open session of this very task. Tokens compare in constant time.
std::shared_ptr<const Session> Lookup(std::string_view task_key, std::string_view token);

}  // namespace qv::secretbroker
