/*
 * Splits a run's secrets into plain and hidden ones and gives the agent the use of both: the plain
 * ones as environment variables, the hidden ones through a broker session. TakeSecrets has to come
 * first, as it makes the values known to the redactor that FinishPrompt calls, and yields the
 * split that FinishPrompt and GrantSecrets both take. FinishPrompt only tells the agent of the
 * broker; its session and token come from GrantSecrets.
 */
#include "runner/invoke/secrets.h"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/anon/anon.h"
#include "runner/core/attachments.h"
#include "vault/exposure.h"
#include "vault/redactor.h"
#include "vault/secretbroker/secretbroker.h"

namespace qv::runner {
namespace {

constexpr std::string_view kMaskedPathsNote =
    "Paths shown as [Agent-Root] and [Agent-Worktree] are masked host folders. Your working directory is "
    "already the right place; if you must address one of them, use $AGENT_ROOT and $AGENT_WORKTREE "
    "respectively.";

// The names must not be empty, since the example command uses the first of them: for DEPLOY_KEY it
// holds $DEPLOY_KEY. The literals join into one format string, so the braces of the JSON are
// doubled even in the raw ones. The single quotes around the JSON keep the agent's own shell from
// expanding the variable.
std::string BrokerNote(const std::vector<std::string>& names) {
  return fmt::format(
      "## Hidden credentials (use without seeing)\n"
      "These secrets were granted to this task but are hidden from you: {}. They are NOT in your "
      "environment. To run a command that needs one, ask the worker to run it with the secrets set as "
      "environment variables:\n\n"
      R"(  curl -s -X POST "$WORKER_URL/internal/tasks/$TASK_KEY/secret-exec" )"
      R"(-H "X-Secret-Token: $AGENT_SECRET_TOKEN" -H 'content-type: application/json' )"
      R"(-d '{{"argv":["sh","-c","your-command --token \"${}\""],"timeout_seconds":120}}')"
      "\n\n"
      "The command runs in your working directory; the answer is JSON (exit_code, stdout, stderr) with every "
      "secret value replaced by [NAME:hidden]. Never try to print, encode, decode or store a hidden value.",
      Join(names, ", "), names.front());
}

void AddNote(std::string& prompt, std::string_view note) {
  if (!note.empty()) prompt.append("\n\n").append(note);
}

void RegisterAll(const StringMap<std::string>& values) {
  for (const auto& [name, value] : values) vault::RegisterNamed(name, value);
}

// Takes names alone, so that no value gets into the event or the log.
void Announce(const AgentCall& call, std::string_view event, std::string_view message,
              const std::vector<std::string>& names) {
  call.Emit(event, {{"names", names}, {"count", names.size()}});
  call.Log().Info(message, {{"task", call.Request.TaskKey}, {"names", names}});
}

void InjectPlain(AgentCall& call, const StringMap<std::string>& secrets) {
  std::vector<std::string> injected;
  for (const auto& [name, value] : secrets) {
    // A variable that the call already has wins: with PATH set and secrets PATH and API_KEY, only
    // API_KEY is injected and announced.
    if (call.Env.Has(name)) {
      call.Log().Warn("vault: not injecting a secret that would shadow an existing variable",
                      {{"task", call.Request.TaskKey}, {"name", name}});
      continue;
    }
    call.Env.Set(name, value);
    injected.push_back(name);
  }
  if (!injected.empty()) Announce(call, "secret_injected", "vault: injected task secrets", injected);
}

// A Pi run's commands start in its sandbox, as its own tools do: the worker starts them, but for the agent.
// The session may outlive the run by a request that is still being answered, so it keeps what it wraps with,
// but for the run's own port: the request may come through it, and its last owner would end it.
secretbroker::Launcher InPiSandbox(const AgentCall& call) {
  if (!call.Pi || !call.Worker.Pi) return {};
  const auto workspace =
      std::make_shared<const PiWorkspace>(PiWorkspace{.Dir = call.Pi->Dir, .TempDir = call.Pi->TempDir});
  // A copy, since the launcher may run after the call is gone. The worker is held by reference and
  // has to outlive the launcher.
  const auto invocation = std::make_shared<const AgentInvocation>(call.Request);
  return [driver = call.Worker.Pi, &runner = call.Worker, workspace, invocation](
             const Context& ctx, const proc::Argv& argv) -> Result<secretbroker::Launch> {
    PiSandboxed wrapped = TRY(driver->SandboxCommand(ctx, runner, *workspace, argv, *invocation));
    return secretbroker::Launch{.Cmd = std::move(wrapped.Cmd),
                                .DeniedTcpPorts = std::move(wrapped.DeniedTcpPorts)};
  };
}

void BrokerHidden(AgentCall& call, const StringMap<std::string>& secrets) {
  auto session = secretbroker::Open(call.Request.TaskKey, call.Request.WorktreePath, call.Env, secrets,
                                    InPiSandbox(call));
  // Without a token the agent could not use a session, so its environment stays as it was and
  // nothing is announced.
  if (session.Token.empty()) return;
  call.SecretSession = std::move(session.Close);
  call.Env.Set(secretbroker::kTokenVariable, session.Token);
  Announce(call, "secret_brokered", "vault: hidden secrets available through the broker", Keys(secrets));
}

}  // namespace

GrantedSecrets TakeSecrets(const AgentCall& call) {
  const AgentInvocation& request = call.Request;
  // Registration comes before the split, so that secrets withheld below are known to the redactor
  // as well.
  RegisterAll(call.Mount.Env);
  RegisterAll(request.SecretEnv);
  if (request.GitPush) {
    RegisterAll(request.GitPush->Env);
    vault::RegisterNamed("GIT_CONFIG_VALUE", request.GitPush->GitConfigValue);
  }

  GrantedSecrets secrets;
  for (const auto& [name, value] : request.SecretEnv) {
    (vault::IsHiddenValue(value) ? secrets.Hidden : secrets.Plain).emplace(name, value);
  }
  // The broker is opened by task key. Clearing the map also keeps the broker's note out of the
  // prompt, so the agent is not told of secrets that it cannot use.
  if (request.TaskKey.empty() && !secrets.Hidden.empty()) {
    call.Log().Warn("vault: hidden secrets withheld — no task key to open a broker for",
                    {{"task", request.TaskID}, {"names", Keys(secrets.Hidden)}});
    secrets.Hidden.clear();
  }
  return secrets;
}

std::string FinishPrompt(const AgentCall& call, const GrantedSecrets& secrets) {
  const AgentInvocation& request = call.Request;
  std::string prompt = request.Prompt;
  AddNote(prompt, call.Mount.PromptNote);
  if (!secrets.Hidden.empty()) AddNote(prompt, BrokerNote(Keys(secrets.Hidden)));

  // The notes are in by now, so host folders in the mount's note are masked too, and the redaction
  // below covers the whole text.
  std::string masked = anon::MaskPaths(prompt);
  if (masked != prompt) AddNote(masked, kMaskedPathsNote);

  vault::Redacted redacted = vault::Redact(std::move(masked));
  if (redacted.Count > 0) {
    call.Warn(fmt::format("[secrets] {} secret value(s) removed from the prompt before it was sent to the AI "
                          "provider",
                          redacted.Count),
              {{"task", request.TaskKey}});
  }
  // Comes last, because a path put back any earlier would go through the masking again.
  return RestoreAttachmentPaths(std::move(redacted.Text),
                                {request.Images, request.TurnImages, request.Files});
}

// Plain secrets go in first, so that the environment handed to the broker already holds them.
void GrantSecrets(AgentCall& call, const GrantedSecrets& secrets) {
  InjectPlain(call, secrets.Plain);
  BrokerHidden(call, secrets.Hidden);
}

}  // namespace qv::runner
