#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backends/vendors/pi/package.h"
#include "base/collections.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "gitops/run_git_folders.h"
#include "platform/proc/proc.h"
#include "runner/core/runner.h"
#include "runner/invoke/invocation.h"
#include "runner/invoke/run_port.h"

// How an invocation of Pi reaches its driver, which runner/pi implements and `Runner::Pi` holds.
namespace qv::runner {

// The private configuration of one Pi run.
struct PiWorkspace {
  std::string Dir;
  std::string TempDir;             // Pi's own temporary folder, inside Dir.
  StringMap<std::string> Keys;     // The endpoints' API keys, by variable name.
  StringMap<std::string> KeyRefs;  // The secret that each of them came from, by variable name.
  vendors::PiActivePackages Packages;
  Hold Cleanup;  // Removes Dir.
  // The run's own listener on the worker, for a run that calls the worker: its sandbox lets it reach that
  // port in place of the worker's own.
  std::shared_ptr<const RunPort> Port;
};

struct PiSandboxed {
  proc::Argv Cmd;
  std::string Label;  // The sandbox's kind, "off", "off (admin task)" or "unavailable (<reason>)".
  std::vector<int> DeniedTcpPorts = {};  // For the start of Cmd.
  // The task branches that the run writes in folders of its own, which go back into their mirrors when it
  // has ended.
  std::vector<gitops::RunBranch> Branches = {};
};

// One start of Pi.
struct PiSpawn {
  proc::Argv Cmd;                   // As Sandbox gave it.
  std::vector<int> DeniedTcpPorts;  // As Sandbox gave them.
  const proc::Env& Env;             // Complete, with the workspace's folder and keys.
  bool Resume = false;  // Also true for a retry, whose session may be the invocation's NewSessionID.
  const AgentInvocation& Invocation;  // Its prompt is masked and redacted, and is sent as it stands.
};

// RunAgent calls Prepare once, then Sandbox and Run for each start. It keeps for itself the time limit, the
// lines about packages, price and sandbox, the quota scan, the back-off and the parsing. Calls come from
// several runs at once.
class PiDriver {
 public:
  virtual ~PiDriver() = default;

  // Fails when the sandbox setting forbids Pi to run here. The vendor gate asks it.
  virtual Status SandboxRefusal(const Context& ctx, const Runner& runner) const = 0;

  virtual Result<PiWorkspace> Prepare(const Context& ctx, const Runner& runner,
                                      std::string_view model) const = 0;

  virtual Result<PiSandboxed> Sandbox(const Context& ctx, const Runner& runner, const PiWorkspace& workspace,
                                      proc::Argv cmd, const AgentInvocation& invocation) const = 0;
  // The same sandbox around another command of the run, one that its agent asks the worker to start.
  virtual Result<PiSandboxed> SandboxCommand(const Context& ctx, const Runner& runner,
                                             const PiWorkspace& workspace, proc::Argv cmd,
                                             const AgentInvocation& invocation) const = 0;

  // Drives one session. Stdout is the JSON of a vendors::PiEnvelope. Err is set when Pi cannot be started or
  // `ctx` ends, which must kill its process tree.
  virtual proc::PartialOutput Run(const Context& ctx, const Runner& runner, const PiSpawn& spawn) const = 0;
};

// `runner.Pi`, or an error when there is none.
Result<const PiDriver*> RequirePiDriver(const Runner& runner);

// The enabled packages. Fails when the setting is unreadable or one of them is not staged.
Result<vendors::PiActivePackages> ReadActivePiPackages(const Context& ctx, db::Execer* db);

// The lines that tell the operator about a run's packages and its sandbox.
std::string PiPackagesNote(const vendors::PiActivePackages& packages);
std::string PiSandboxNote(std::string_view label);

// Points Pi at the workspace and gives it the keys, which the redactor learns.
void AddPiWorkspace(proc::Env& env, const PiWorkspace& workspace);

}  // namespace qv::runner
