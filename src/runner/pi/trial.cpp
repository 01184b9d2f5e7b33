#include "runner/pi/trial.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "backends/vendors/pi/node.h"
#include "backends/vendors/pi/pi.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "os/fs.h"
#include "runner/pi/rpc.h"
#include "runner/pi/sandbox.h"
#include "runner/pi/workspace.h"
#include "vault/safe_text.h"

namespace qv::runner {
namespace {

constexpr std::string_view kTrialPrompt =
    "Use your read tool on the file nonce.txt in the current folder, then reply with its exact content and "
    "nothing else.";
constexpr Duration kLimit = 180s;
constexpr int64_t kMaxTurns = 5;
constexpr size_t kMaxQuotedError = 500;

// Pi's launcher runs on the first node of the worker's PATH, and one that is too old fails with a stack trace
// that names no version. Empty when that node will do, or the trial was stopped.
std::string NodeShortfall(const Context& ctx) {
  if (ctx.Done()) return "";
  const Status node = vendors::CheckNodeForPi(ctx.Detached().WithTimeout(10s));
  return node ? "" : node.error().Message() + ": ";
}

// Fails unless the model's answer holds the nonce.
Status AskForNonce(const Context& ctx, const PiRun& run, std::string_view nonce) {
  proc::PartialOutput output = RunPiRPC(ctx.WithTimeout(kLimit), run);
  if (output.Err) return *output.Err;

  const vendors::AgentResult result =
      vendors::PiBackend().ParseOutput(std::move(output.Stdout), run.SessionID);
  if (!result.Error.empty()) {
    // Only a program that ended by itself with a failure, as Pi's launcher does on a node it cannot run on.
    const std::string node = output.ExitCode > 0 ? NodeShortfall(ctx) : "";
    return Errorf("{}{}", node, vault::Excerpt(result.Error, kMaxQuotedError));
  }
  if (!result.Result.contains(nonce)) {
    return Error(
        "the model answered without reading the file, so it cannot use tools through this endpoint.");
  }
  return {};
}

// Gives the report of a success.
Result<std::string> RunTrial(const Context& ctx, db::Execer* db, std::string_view model) {
  const vendors::Backend& pi = vendors::PiBackend();
  if (!pi.IsAvailable()) return Error(pi.NotInstalledMessage());
  const PiSandbox sandbox;
  const PiWorkspace workspace = TRY(PreparePi(ctx, db, sandbox, model));

  const std::string dir = TRY(os::MkdirTemp("", "pi-test-*"));
  ScopeExit remove_dir([&] { os::RemoveAll(dir).Ignore(); });
  const std::string nonce = crypto::NewUuid();
  TRY(os::WriteFile(path::Join(dir, "nonce.txt"), nonce + "\n", os::kPrivateFile));

  const vendors::CommandOpts opts{.Model = std::string(model),
                                  .NewSessionID = crypto::NewUuid(),
                                  .PiExtensions = workspace.Packages.Entries};
  const AgentInvocation invocation{.WorktreePath = dir, .NewSessionID = opts.NewSessionID};
  // The trial's session is of no task: it goes with the trial.
  ScopeExit remove_session([&] { os::RemoveAll(vendors::PiSessionFolder(opts.NewSessionID)).Ignore(); });
  const PiSandboxed sandboxed = TRY(sandbox.Wrap(ctx, db, workspace, pi.BuildCommand(ctx, opts), invocation));
  PiRun run{.Cmd = sandboxed.Cmd,
            .DeniedTcpPorts = sandboxed.DeniedTcpPorts,
            .Env = pi.BuildEnv(vendors::kModeAPI),
            .Cwd = dir,
            .Prompt = std::string(kTrialPrompt),
            .SessionID = opts.NewSessionID,
            .MaxTurns = kMaxTurns};
  AddPiWorkspace(run.Env, workspace);

  const std::string note = PiSandboxNote(sandboxed.Label);
  if (const Status read = AskForNonce(ctx, run, nonce); !read) return Errorf("{} {}", read.error(), note);
  return fmt::format("the model read a file through its tools. {} {}", PiPackagesNote(workspace.Packages),
                     note);
}

}  // namespace

PiTestResult TestPiModel(const Context& ctx, db::Execer* db, std::string_view model) {
  const Result<std::string> report = RunTrial(ctx, db, model);
  return {.OK = report.has_value(), .Detail = report ? *report : report.error().Message()};
}

}  // namespace qv::runner
