#include "runner/invoke/run_agent.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/core.h>

#include "backends/cliinstall/cliinstall.h"
#include "backends/vendors/claude/claude.h"
#include "backends/vendors/pi/config.h"
#include "backends/vendors/pi/node.h"
#include "base/collections.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "context/taskscope/taskscope.h"
#include "gitops/git.h"
#include "gitops/git_folder.h"
#include "gitops/pinned_folders.h"
#include "platform/catalog/models.h"
#include "platform/config/config.h"
#include "platform/settings/agents.h"
#include "runner/core/task_log.h"
#include "runner/invoke/call.h"
#include "runner/invoke/environment.h"
#include "runner/invoke/mcp.h"
#include "runner/invoke/secrets.h"
#include "runner/invoke/spawn_loop.h"
#include "runner/invoke/workspace.h"
#include "vault/keyring.h"
#include "vault/redactor.h"

namespace qv::runner {
namespace {

bool EnsureProgram(const AgentCall& call) {
  return cliinstall::EnsureCLI(
      call.Ctx, call.Backend(),
      [&](const Context&, std::string_view type, const json::Object& payload) { call.Emit(type, payload); });
}

// The repositories that its task may read bound what the run's listener serves of theirs. The task is taken
// by its id: its key may also name a later task of another repository, whose scope is not the run's.
Result<std::shared_ptr<const RunPort>> OpenRunPort(const AgentCall& call) {
  const Runner& runner = call.Worker;
  const AgentInvocation& request = call.Request;
  const std::optional<taskscope::Scope> scope =
      request.TaskID != 0
          ? taskscope::ResolveTask(call.Ctx, &runner.Pool, runner.Log, request.TaskID, /*capture=*/false)
          : taskscope::ResolveTaskKey(call.Ctx, &runner.Pool, runner.Log, request.TaskKey, /*capture=*/false);
  RunScope reach{.TaskKey = request.TaskKey, .TaskID = request.TaskID};
  if (scope) reach.RepoIDs = scope->ReadableIDs();
  if (request.TaskID != 0) {
    reach.KeyNames = [&pool = runner.Pool, key = request.TaskKey](const Context& ctx) -> Result<int64_t> {
      return pool.QueryOne<int64_t>(ctx, "SELECT id FROM tasks WHERE task_key = $1 ORDER BY id DESC LIMIT 1",
                                    key);
    };
    reach.OwnsRun = [&pool = runner.Pool, task = request.TaskID](const Context& ctx,
                                                                 int64_t run) -> Result<bool> {
      return pool.QueryOne<bool>(
          ctx, "SELECT EXISTS (SELECT 1 FROM task_runs WHERE id = $1 AND task_id = $2)", run, task);
    };
  }
  return TRY(RunPort::Open(call.Ctx, std::move(reach), runner.Caps.Routes, runner.Log)
                 .Wrap("could not open the run's own port on the worker"));
}

Status PreparePiCall(AgentCall& call, const GrantedSecrets& secrets) {
  const std::string& model = call.Request.Model;
  const PiDriver* driver = TRY(RequirePiDriver(call.Worker));
  call.Pi = TRY(driver->Prepare(call.Ctx, call.Worker, model));
  if (call.Worker.Caps.Routes && CallsTheWorker(call, secrets)) call.Pi->Port = TRY(OpenRunPort(call));

  call.EmitLine(proc::kStdout, PiPackagesNote(call.Pi->Packages));
  if (vendors::PiBudgetBlind(settings::ReadPiEndpoints(call.Ctx, &call.Worker.Pool), model)) {
    call.EmitLine(proc::kStderr,
                  "[pi] " + model +
                      " has no price in Settings → Vendors: a dollar budget is not enforced for it; here, "
                      "its price is set in the setting `pi_endpoints`");
  }
  return {};
}

Status Prepare(AgentCall& call) {
  CheckWorkspace(call);
  call.Mount = TRY(PrepareMCP(call).Wrap("could not prepare the MCP configuration"));
  const GrantedSecrets secrets = TakeSecrets(call);
  call.Request.Prompt = FinishPrompt(call, secrets);
  if (call.Backend().DrivenOverRPC()) TRY(PreparePiCall(call, secrets));
  PrepareEnvironment(call, secrets);
  return {};
}

// A resumed session reports its total so far, of which the earlier runs of the session have stored their
// share already; this run costs only what the total has grown by.
void KeepOnlyThisRunsCost(const AgentCall& call, vendors::AgentResult& result) {
  const AgentInvocation& request = call.Request;
  if (!call.Backend().ReportsSessionCost() || request.SessionID.empty() || request.TaskID == 0) return;
  constexpr std::string_view kEarlierCost = R"(
      SELECT COALESCE(SUM(cost_usd), 0)::float8 FROM task_runs
      WHERE task_id = $1 AND session_id = $2 AND id <> $3)";
  const CancelScope ctx = call.Ctx.Detached().WithTimeout(10s);
  const auto earlier =
      call.Worker.Pool.QueryOne<double>(ctx, kEarlierCost, request.TaskID, request.SessionID, request.RunID);
  if (!earlier) {
    call.Log().Warn("could not read the session's earlier cost; the run keeps the reported total",
                    {{"task", request.TaskKey}, {"err", earlier.error()}});
    return;
  }
  result.CostUSD = vendors::CostUSD(result.CostUSD - *earlier);
}

// The same for the tokens of a program that reports its session's usage so far.
void KeepOnlyThisRunsTokens(const AgentCall& call, vendors::AgentResult& result) {
  const AgentInvocation& request = call.Request;
  if (!call.Backend().ReportsSessionUsage() || request.SessionID.empty() || request.TaskID == 0) return;
  constexpr std::string_view kEarlierTokens = R"(
      SELECT COALESCE(SUM(m.tokens_in), 0)::int8, COALESCE(SUM(m.tokens_out), 0)::int8,
             COALESCE(SUM(m.cache_read), 0)::int8, COALESCE(SUM(m.cache_write), 0)::int8
      FROM run_metrics m JOIN task_runs r ON r.id = m.run_id
      WHERE r.task_id = $1 AND r.session_id = $2 AND r.id <> $3 AND m.role = 'author')";
  const CancelScope ctx = call.Ctx.Detached().WithTimeout(10s);
  const auto earlier = call.Worker.Pool.QueryOne<std::tuple<int64_t, int64_t, int64_t, int64_t>>(
      ctx, kEarlierTokens, request.TaskID, request.SessionID, request.RunID);
  if (!earlier) {
    call.Log().Warn("could not read the session's earlier tokens; the run keeps the reported totals",
                    {{"task", request.TaskKey}, {"err", earlier.error()}});
    return;
  }
  const auto grown = [](int64_t total, int64_t before) { return std::max<int64_t>(total - before, 0); };
  const auto& [input, output, cache_read, cache_write] = *earlier;
  vendors::TokenUsage& usage = result.Usage;
  usage.InputTokens = grown(usage.InputTokens, input);
  usage.OutputTokens = grown(usage.OutputTokens, output);
  usage.CacheReadTokens = grown(usage.CacheReadTokens, cache_read);
  usage.CacheCreationTokens = grown(usage.CacheCreationTokens, cache_write);
}

// Pi's launcher runs on the first node of the worker's PATH, and one that is too old fails in ways that do
// not say so.
void ExplainPiFailure(const AgentCall& call, vendors::AgentResult& result) {
  // Only a program that ended by itself, not one cut short or stopped by its quota.
  if (!call.Backend().DrivenOverRPC() || result.ExitCode <= 0 || !result.Subtype.empty() || call.Ctx.Done()) {
    return;
  }
  const Status node = vendors::CheckNodeForPi(call.Ctx.Detached().WithTimeout(10s));
  if (node) return;
  const std::string& why = node.error().Message();
  result.Error = result.Error.empty() ? why : fmt::format("{}: {}", why, result.Error);
  // A task shows these first, and the program's own words are a stack trace that names no version.
  result.Errors.insert(result.Errors.begin(), why);
}

// Codex in billing mode `max` is given no API key, and a model provider of its own configuration that reads
// one says only that the variable is missing, though the operator may well have put it in .env.
void ExplainWithheldKey(const AgentCall& call, vendors::AgentResult& result) {
  const vendors::Backend& backend = call.Backend();
  if (backend.Vendor() != catalog::kOpenAI || call.Request.ClaudeMode != vendors::kModeMax ||
      result.ExitCode == 0) {
    return;
  }
  // On standard error it is the Error, as an event of its output one of the Errors.
  constexpr std::string_view kMissing = "Missing environment variable";
  if (!result.Error.contains(kMissing) && std::ranges::none_of(result.Errors, [&](const std::string& error) {
        return error.contains(kMissing);
      })) {
    return;
  }
  const std::string why = fmt::format(
      "Codex runs in billing mode `max`, which uses Codex's own login (`codex login`) and gives it no {0}; "
      "to use the {0} of .env, give the task \"claude_mode\": \"api\"",
      backend.APIKeyEnv());
  call.EmitLine(proc::kStderr, why);
  result.Error = result.Error.empty() ? why : fmt::format("{}\n{}", result.Error, why);
  if (!result.Errors.empty()) result.Errors.push_back(why);
}

// Claude Code's own sentence names the option that it refuses, not what the operator has to change.
void ExplainRootRefusal(const AgentCall& call, vendors::AgentResult& result) {
  if (call.Backend().Vendor() != catalog::kAnthropic || result.ExitCode == 0 || call.Ctx.Done()) return;
  const std::optional<std::string> why = vendors::ExplainRootRefusal(result.Error);
  if (!why) return;
  call.EmitLine(proc::kStderr, *why);
  result.Error = *why;
  result.Errors.clear();
  result.Subtype = kSubtypeRefusedUser;
}

// The hooks and settings that the agent left in the git folders of its checkouts would run in the operator's
// own git, and in any that the worker starts without its guards.
void UndoGitFolders(const AgentCall& call, const gitops::GitFolderWatch& watch) {
  const std::vector<std::string> undone = watch.Undo();
  if (undone.empty()) return;
  const std::string text =
      "removed what the agent left in the repository's git folder, which git would run, follow or wait on: " +
      Join(undone, ", ");
  call.Warn(text, {{"task", call.Request.TaskKey}});
  if (!call.Request.TaskKey.empty())
    TaskLog::PerWrite(call.Log(), call.Request.TaskKey).Print("\n[git] {}\n", text);
}

// Whether the agent's program may run in a sandbox: Pi's, unless the task is one that runs without, and
// Codex's own. Nothing of the repository then runs outside it, the operator's own hooks and settings
// included.
bool MaySandbox(const AgentCall& call) {
  return call.IsSandboxedCodex() || (call.Backend().DrivenOverRPC() && !call.Request.Unsandboxed);
}

// The operator's hooks and the programs of the repository's own configuration that the worker's git leaves
// out for a sandboxed run, so that a commit that a hook would have refused is not taken for one that it let
// through, nor a file that a filter did not convert for one that it did.
void NameSetupNotRun(const AgentCall& call, const gitops::GitFolderWatch& watch) {
  std::vector<std::string> left_out;
  if (const std::vector<std::string> hooks = watch.OperatorsHooks(); !hooks.empty())
    left_out.push_back(fmt::format("own hooks ({})", Join(hooks, ", ")));
  if (const std::vector<std::string> keys = watch.OperatorsProgramKeys(); !keys.empty())
    left_out.push_back(fmt::format("own program, network and signing settings ({})", Join(keys, ", ")));
  if (left_out.empty()) return;
  const std::string text = fmt::format(
      "the repository's {} do not run in the worker's git for this run: its agent may work in a sandbox, and "
      "nothing of the repository runs outside it",
      Join(left_out, " and "));
  call.Warn(text, {{"task", call.Request.TaskKey}});
  if (!call.Request.TaskKey.empty())
    TaskLog::PerWrite(call.Log(), call.Request.TaskKey).Print("\n[git] {}\n", text);
}

// The API keys that the run's environment holds, as a refusal of one notes it.
StringMap<vendors::GivenKey> KeysGiven(const AgentCall& call) {
  StringMap<vendors::GivenKey> given;
  const auto note = [&](std::string_view name, std::string_view key) {
    if (IsBlank(key)) return;
    given[std::string(name)] = {vault::Fingerprint(key), std::string(config::Resolve(name).Source)};
  };
  if (call.Pi) {
    for (const auto& [variable, name] : call.Pi->KeyRefs) note(name, FindOr(call.Pi->Keys, variable));
  } else if (const std::string& name = call.Backend().APIKeyEnv(); !name.empty()) {
    note(name, call.Env.Get(name));
  }
  return given;
}

vendors::AgentResult Refuse(const AgentCall& call, std::string_view reason, logging::Attrs attrs = {}) {
  std::string text = vault::Redact(reason).Text;
  call.Log().Error(text, attrs);
  call.EmitLine(proc::kStderr, text);
  return call.ErrorResult(std::move(text));
}

}  // namespace

vendors::AgentResult RunAgent(const Context& ctx, const Runner& runner, AgentInvocation invocation) {
  AgentCall call{.Ctx = ctx, .Worker = runner, .Request = std::move(invocation)};
  const AgentInvocation& request = call.Request;
  if (!EnsureProgram(call)) return Refuse(call, call.Backend().NotInstalledMessage());
  std::vector<std::string> checkouts{request.WorktreePath};
  AppendAll(checkouts, request.AddDirs);
  const bool sandboxed = MaySandbox(call);
  // Whatever the agent writes into the records of where a repository lies, the worker's git in these
  // checkouts stays in the repositories that they have now, the reading below included.
  const gitops::GitFolderPin pin = gitops::GitFolderPin::Pin(
      ctx, checkouts,
      request.TimeoutMinutes > 0 ? std::optional<Duration>(std::chrono::minutes(request.TimeoutMinutes))
                                 : std::nullopt);
  // The preparation writes nothing in the git folders, so they are noted meanwhile, and the checkout's
  // configuration is read for the commands that follow the agent, as a reading kept now serves them.
  auto [prepared, watch, read_ahead] =
      Beside([&] { return Prepare(call); },
             [&] {
               return gitops::GitFolderWatch::Begin(ctx, checkouts,
                                                    {runner.Git.RunRecordDir, request.TaskKey}, sandboxed);
             },
             [&] {
               if (gitops::IsCheckoutRoot(request.WorktreePath))
                 runner.Git.ReadConfigurationAhead(ctx, request.WorktreePath);
             });
  if (!prepared) return Refuse(call, prepared.error().Message(), {{"task", request.TaskKey}});
  if (watch.KeepError()) {
    // The run is still undone after it; only a worker killed meanwhile would leave it for good.
    call.Warn(watch.KeepError()->Message(), {{"task", request.TaskKey}});
  }
  if (sandboxed) NameSetupNotRun(call, watch);
  runner.Log.Info("Running agent CLI", {{"label", call.Backend().Label()},
                                        {"cwd", request.WorktreePath},
                                        {"model", request.Model},
                                        {"timeout_min", request.TimeoutMinutes},
                                        {"billing", request.ClaudeMode}});
  vendors::AgentResult result = RunSpawnLoop(call);
  result.GivenKeys = KeysGiven(call);
  UndoGitFolders(call, watch);
  KeepOnlyThisRunsCost(call, result);
  KeepOnlyThisRunsTokens(call, result);
  ExplainPiFailure(call, result);
  ExplainWithheldKey(call, result);
  ExplainRootRefusal(call, result);
  return result;
}

}  // namespace qv::runner
