/*
 * Gets one completion from a vendor's agent program instead of its HTTP API. CompleteViaCLI makes
 * sure the program is there, builds its command in a fresh temporary folder, runs it under a time
 * limit and parses what it printed. Failures are told apart on the way: a missing program has its
 * own error kind, which lets a caller switch transport, while a bad exit, a timeout or a failure
 * reported in the output becomes a plain error.
 */
#include "backends/llm/cli.h"

#include <algorithm>
#include <utility>

#include "backends/cliinstall/cliinstall.h"
#include "backends/llm/llm.h"
#include "backends/llm/wire.h"
#include "backends/vendors/claude/claude.h"
#include "backends/vendors/registry.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/time.h"
#include "os/fs.h"
#include "platform/catalog/models.h"
#include "platform/proc/proc.h"
#include "vault/redactor.h"

namespace qv::llm {
namespace {

constexpr size_t kMaxArgumentPromptBytes = 30000;
constexpr std::string_view kDisallowedTools =
    "Bash,Read,Write,Edit,NotebookEdit,Glob,Grep,WebFetch,WebSearch,Task,TodoWrite";

// StreamChat looks for this kind to decide whether it may fall back on the API, so use it only
// when the program could not be run at all.
Error Unavailable(const vendors::Backend& backend) {
  return Error(backend.NotInstalledMessage()).WithKind(kErrCLIUnavailable);
}

// Its path; empty when it could not be written.
std::string WriteEmptyMCPConfig(std::string_view dir, const logging::Logger& log) {
  std::string file = path::Join(dir, "mcp.json");
  const Status written = os::WriteFile(file, R"({"mcpServers":{}})", os::kPrivateFile);
  if (written) return file;
  // Not fatal: the command is then built with an empty config path.
  log.Debug("system LLM: could not write empty mcp config", {{"err", written.error()}});
  return {};
}

Error PromptTooLong(const vendors::Backend& backend, size_t size) {
  return Errorf(
      "the {} CLI takes its prompt as a command-line argument, and this one is {} characters — Windows caps "
      "a whole command line at about {}. Shorten the input, or set Settings → System LLM to a vendor whose "
      "CLI reads the prompt from stdin (Anthropic, OpenAI) or to API billing mode; here, that is the "
      "settings `system_llm_vendor` and `system_llm_mode`",
      backend.Label(), size, kMaxArgumentPromptBytes);
}

// The standard output of a run that exited with 0.
Result<std::string> RunProgram(const Context& ctx, const vendors::Backend& backend, const proc::Argv& argv,
                               const proc::RunOptions& options, int64_t timeout_sec) {
  // The limit is laid over the caller's context, so a cancel by the caller also reaches the run.
  const CancelScope limited = ctx.WithTimeout(FromSeconds(static_cast<double>(timeout_sec)));
  Result<proc::Output> run = proc::Run(limited, argv, options);
  if (run.Is(kErrDeadlineExceeded)) {
    return Errorf("{} CLI (subscription mode) timed out after {}s", backend.Label(), timeout_sec);
  }
  // The program can still turn out to be missing after EnsureCLI succeeded, and this keeps the
  // fallback open in that case.
  if (!run) return proc::IsNotFound(run.error()) ? Unavailable(backend) : run.error();
  if (run->ExitCode != 0) {
    // Standard output is quoted only when the program wrote nothing to standard error.
    const std::string& said = run->Stderr.empty() ? run->Stdout : run->Stderr;
    const std::optional<std::string> refusal =
        backend.Vendor() == catalog::kAnthropic ? vendors::ExplainRootRefusal(said) : std::nullopt;
    return Errorf("{} CLI (subscription mode) exited {}: {}", backend.Label(), run->ExitCode,
                  refusal ? *refusal : Excerpt(said));
  }
  return std::move(run->Stdout);
}

// Why a run failed that exited with 0; empty when it did not. Each program has its own way of telling.
std::string ReportedFailure(const vendors::Backend& backend, const vendors::AgentResult& result) {
  if (!result.Error.empty()) return result.Error;
  const std::string errors = Join(result.Errors, "; ");
  if (result.IsError) return FirstNonBlank(errors, result.Result, result.Subtype, "no reason given");
  if (backend.Vendor() == catalog::kGoogle && !result.Subtype.empty()) return Or(errors, result.Subtype);
  return {};
}

}  // namespace

Result<std::string> CompleteViaCLI(const Context& ctx, const CLICall& call, const logging::Logger& log) {
  const vendors::Backend& backend = vendors::Get(call.Vendor);
  // A cancel during the install returns the context's error, not kErrCLIUnavailable, so it is not
  // taken for a missing program.
  if (!cliinstall::EnsureCLI(ctx, backend)) return ctx.Done() ? ctx.Err() : Unavailable(backend);

  const std::string dir = TRY(os::MkdirTemp("", "agent-syscli-*"));
  // Removes the folder and the config in it on every return below, early ones included. It is
  // declared after `dir`, so it runs while `dir` still exists.
  const ScopeExit remove([&] { os::RemoveAll(dir).Ignore(); });
  const proc::Argv argv = backend.BuildCommand(ctx, {.Prompt = std::string(call.Prompt),
                                                     .Model = std::string(call.Model),
                                                     .MCPConfigPath = WriteEmptyMCPConfig(dir, log),
                                                     .DisallowedTools = std::string(kDisallowedTools)});
  const proc::RunOptions options{.WorkDir = dir,
                                 .Env = backend.BuildEnv(vendors::kModeMax),
                                 .Stdin = backend.StdinPayload(call.Prompt),
                                 .EndsWithParent = true};
  // An empty standard input means that the prompt travels on the command line. There, 30,000 bytes
  // still pass and 30,001 are refused before the program is started.
  if (options.Stdin.empty() && call.Prompt.size() > kMaxArgumentPromptBytes) {
    return PromptTooLong(backend, call.Prompt.size());
  }

  log.Info("System LLM call (subscription/CLI)",
           {{"vendor", call.Vendor}, {"model", call.Model}, {"prompt_len", call.Prompt.size()}});
  // A shorter request is raised to the minimum: 60 becomes 180, while 300 stays.
  std::string output =
      TRY(RunProgram(ctx, backend, argv, options, std::max(call.TimeoutSec, kMinCLITimeoutSec)));
  vendors::AgentResult result = backend.ParseOutput(std::move(output), "");
  if (const std::string failure = ReportedFailure(backend, result); !failure.empty()) {
    // The failure text comes from the program's output, so it is redacted before it goes into an
    // error that a chat may display.
    return Errorf("{} CLI (subscription mode) error: {}", backend.Label(), vault::Redact(failure).Text);
  }
  // An empty answer is logged but still counts as success.
  if (result.Result.empty()) {
    log.Warn("System LLM (subscription/CLI) returned empty text", {{"vendor", call.Vendor}});
  }
  return std::move(result.Result);
}

}  // namespace qv::llm
