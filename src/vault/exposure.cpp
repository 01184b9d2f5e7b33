#include "vault/exposure.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "platform/anon/anon.h"
#include "vault/redactor.h"
#include "vault/ref.h"
#include "vault/state.h"
#include "vault/store.h"

namespace qv::vault {
namespace {

bool IsWorkerOnly(std::string_view name) {
  constexpr auto kPrefixes =
      std::to_array<std::string_view>({"VAULT_", "TELEGRAM_", "DISCORD_", "A2A_", "BUNDLED_PG_"});
  return std::ranges::any_of(kPrefixes, [&](std::string_view prefix) { return name.starts_with(prefix); }) ||
         IsOneOf(name, {"DATABASE_URL", "PGPASSWORD", "PGPASSFILE", "INTERNAL_API_TOKEN",
                        "UPDATE_REGISTRY_TOKEN", "LOGIN_NAME", "LOGIN_PASSWORD", "GITEA_TOKEN",
                        "GITHUB_TOKEN", "GH_TOKEN", "AZURE_DEVOPS_TOKEN", "AZURE_DEVOPS_EXT_PAT"});
}

bool IsVendorKey(std::string_view name) {
  return IsOneOf(name,
                 {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN",
                  "ANTHROPIC_FOUNDRY_API_KEY", "OPENAI_API_KEY", "CODEX_API_KEY", "AZURE_OPENAI_API_KEY",
                  "GEMINI_API_KEY", "ANTIGRAVITY_API_KEY", "GOOGLE_API_KEY", "GLM_API_KEY"});
}

bool Reveals(std::string_view name, std::string_view value, const HiddenEntry& secret) {
  return (!name.empty() && name == secret.Name) ||
         (IsLongEnoughToHide(secret.Value) && value.contains(secret.Value));
}

std::vector<std::string> NamesToRemove(const auto& env, const std::vector<std::string>& keep) {
  const StringMap<HiddenEntry> hidden = ProcessState().Hidden.Copy();
  const auto is_secret = [&](std::string_view name, std::string_view value) {
    return IsVendorKey(name) ||
           std::ranges::any_of(hidden, [&](const auto& entry) { return Reveals(name, value, entry.second); });
  };
  std::vector<std::string> names;
  for (const auto& [name, value] : env) {
    if (IsWorkerOnly(name) || (!Contains(keep, name) && is_secret(name, value))) names.push_back(name);
  }
  std::ranges::sort(names);
  return names;
}

}  // namespace

std::string_view Exposure(const json::Object& metadata) {
  return EqualFold(Trim(metadata[kExposureKey].String()), kExposureHidden) ? kExposureHidden
                                                                           : kExposureAllowed;
}

bool IsHiddenValue(std::string_view value) {
  if (ProcessState().HiddenValues.Lock()->contains(value)) return true;
  const auto hidden = ProcessState().Hidden.Lock();
  return std::ranges::any_of(*hidden, [&](const auto& entry) { return entry.second.Value == value; });
}

std::vector<std::string> ScrubAgentEnv(StringMap<std::string>& env, const std::vector<std::string>& keep) {
  std::vector<std::string> removed = NamesToRemove(env, keep);
  for (const std::string& name : removed) env.erase(name);
  return removed;
}

std::vector<std::string> ScrubAgentEnv(proc::Env& env, const std::vector<std::string>& keep) {
  std::vector<std::string> removed = NamesToRemove(env, keep);
  for (const std::string& name : removed) env.Unset(name);
  return removed;
}

proc::Env ScrubbedEnv() {
  proc::Env env;
  env.SetAll(anon::ProcessEnv());
  ScrubAgentEnv(env);
  return env;
}

void NoteExposure(const Secret& secret) {
  if (secret.Ref.empty()) return;
  const auto hidden = ProcessState().Hidden.Lock();
  if (Exposure(secret.Metadata) == kExposureHidden && !secret.Value.empty()) {
    (*hidden)[secret.Ref] = {Or(secret.Name, ParseRef(secret.Ref).value_or(Ref()).Name), secret.Value};
    ProcessState().HiddenValues.Lock()->insert(secret.Value);
  } else {
    hidden->erase(secret.Ref);
    ProcessState().HiddenValues.Lock()->erase(secret.Value);
  }
}

void ForgetScope(std::string_view prefix, const StringSet& except) {
  std::erase_if(*ProcessState().Hidden.Lock(), [&](const auto& entry) {
    return entry.first.starts_with(prefix) && !except.contains(entry.first);
  });
}

}  // namespace qv::vault
