/*
 * Builds an agent's environment in layers, from the backend's own variables up to the mark of the
 * task. The order carries the rules: a later Set replaces what an earlier layer gave, while
 * SetDefault yields to it. The secrets are granted in the middle, after the git and worker
 * variables and before those for Azure, Pi and the task mark.
 */
#include "runner/invoke/environment.h"

#include <string>
#include <string_view>

#include "base/url.h"
#include "platform/anon/anon.h"
#include "platform/catalog/models.h"
#include "platform/config/config.h"
#include "runner/core/process_marks.h"
#include "runner/invoke/git_env.h"
#include "runner/invoke/workspace.h"

namespace qv::runner {
namespace {

void SetUnlessEmpty(proc::Env& env, std::string_view name, std::string_view value) {
  if (!value.empty()) env.Set(name, value);
}

// For values from the settings that must give way to a variable which the backend or the request
// has already set.
void SetDefault(proc::Env& env, std::string_view name, std::string_view value) {
  if (!env.Has(name)) SetUnlessEmpty(env, name, value);
}

// Both helpers append to the git configuration in the environment, so the trusted folders and the
// push entry stand side by side.
void AddGitAccess(AgentCall& call) {
  if (call.IsSandboxedCodex()) AppendGitSafeDirectories(call.Env, WorkspaceRoots(call.Request));
  if (const auto& push = call.Request.GitPush) {
    AppendGitConfig(call.Env, push->GitConfigKey, push->GitConfigValue);
    call.Env.SetAll(push->Env);
  }
}

// A run with a listener of its own reaches the worker there alone.
void AddWorkerAddress(AgentCall& call, const config::Settings& settings) {
  proc::Env& env = call.Env;
  if (call.Pi && call.Pi->Port) {
    // Set outright, so a WORKER_URL from the request gives way to the run's own port. In the other
    // branch such a value stays.
    env.Set("WORKER_URL", call.Pi->Port->URL());
  } else {
    const std::string host =
        IsOneOf(settings.WorkerHost, {"", "0.0.0.0"}) ? "127.0.0.1" : settings.WorkerHost;
    SetDefault(env, "WORKER_URL", "http://" + url::JoinHostPort(host, std::to_string(settings.WorkerPort)));
  }
  env.Set("TASK_KEY", call.Request.TaskKey);
}

void AddAzureDeployment(proc::Env& env, const config::Settings& settings) {
  // With neither a base URL nor an API version in the settings, their API key is not passed on
  // either.
  if (settings.OpenAIBaseURL.empty() && settings.OpenAIAPIVersion.empty()) return;
  SetUnlessEmpty(env, "OPENAI_BASE_URL", settings.OpenAIBaseURL);
  SetUnlessEmpty(env, "OPENAI_API_VERSION", settings.OpenAIAPIVersion);
  // Unlike the two names above, the AZURE_ names keep a value that the environment already has.
  SetDefault(env, "AZURE_OPENAI_API_VERSION", settings.OpenAIAPIVersion);
  SetDefault(env, "AZURE_OPENAI_API_KEY", settings.OpenAIAPIKey);
  SetDefault(env, "AZURE_OPENAI_ENDPOINT", settings.OpenAIBaseURL);
}

}  // namespace

bool CallsTheWorker(const AgentCall& call, const GrantedSecrets& secrets) {
  return !call.Request.TaskKey.empty() &&
         (call.Worker.Caps.KelmLanes || call.Request.HasRepoRefs || !secrets.Hidden.empty());
}

void PrepareEnvironment(AgentCall& call, const GrantedSecrets& secrets) {
  const auto settings = config::Current();
  proc::Env& env = call.Env;
  // Assigns the whole environment, so it must come before every other step.
  env = call.Backend().BuildEnv(call.Request.ClaudeMode);
  env.SetAll(anon::Env());
  env.SetAll(call.Request.Env);
  env.SetAll(call.Mount.Env);
  SetUnlessEmpty(env, "HOME", call.Mount.Home);
  AddGitAccess(call);
  if (CallsTheWorker(call, secrets)) AddWorkerAddress(call, *settings);

  // The broker's commands get the environment as it is here, so not what follows.
  GrantSecrets(call, secrets);
  if (call.Backend().Vendor() == catalog::kOpenAI) AddAzureDeployment(env, *settings);
  // Comes after the request's variables, so a TMPDIR among them gives way to the workspace's
  // folder, if it has one.
  if (call.Pi) AddPiWorkspace(env, *call.Pi);
  if (call.Request.TaskID != 0) {
    const proc::Mark mark = TaskMark(call.Worker.Pool, call.Request.TaskID);
    env.Set(mark.Name, mark.Value);
  }
}

}  // namespace qv::runner
