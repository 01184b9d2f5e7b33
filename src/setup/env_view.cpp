/*
 * ViewEnv reads the .env file and, when the vault is configured, its layer for the current
 * environment, then lets Describe match each schema entry against these and the process
 * environment. The reported source is the first of vault, file and environment to hold the key,
 * and ShadowedBy names a layer that outranks it. ShadowedByEnvironment answers the narrower
 * question for a given list of keys.
 */
#include "setup/env_view.h"

#include <utility>

#include "base/collections.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "platform/envfile/envfile.h"
#include "vault/service.h"

namespace qv::setup {
namespace {

// What the two layers above the vault hold for a key.
struct PlainValues {
  std::string File;
  std::string Env;
};

PlainValues FindPlain(std::string_view key, const envfile::Values& file) {
  PlainValues own{FindOr(file, key), os::Getenv(key)};
  if (key != "LISTEN_HOST" || !own.File.empty() || !own.Env.empty()) return own;
  // Only LISTEN_HOST with no value of its own gets here. The name counts before the layer:
  // WEB_HOST in the environment beats WORKER_HOST in the file. Just one layer is filled, so a
  // fallback is not shown as shadowed by another.
  for (const std::string_view fallback : {"WEB_HOST", "WORKER_HOST"}) {
    if (std::string value = FindOr(file, fallback); !value.empty()) return {.File = std::move(value)};
    if (std::string value = os::Getenv(fallback); !value.empty()) return {.Env = std::move(value)};
  }
  return {};
}

EnvVariable Describe(const SchemaEntry& entry, const envfile::Values& file,
                     const StringMap<std::string>& layer) {
  const auto [in_file, in_env] = FindPlain(entry.Key, file);
  EnvVariable variable{.Entry = entry};
  if (const std::string* in_vault = FindOrNull(layer, entry.Key); in_vault && !BootstrapKey(entry.Key)) {
    variable.Source = "vault";
    variable.Value = *in_vault;
    // A vault value `a` with `b` in the environment gives source `vault`, value `a`, shadowed by
    // `env`. The environment is tested first because it outranks the file too.
    variable.ShadowedBy = !in_env.empty() ? "env" : !in_file.empty() ? "file" : "";
  } else if (!in_file.empty()) {
    variable.Source = "file";
    variable.Value = in_file;
    if (!in_env.empty() && in_env != in_file) variable.ShadowedBy = "env";
  } else if (!in_env.empty()) {
    variable.Source = "env";
    variable.Value = in_env;
  }
  // Cleared last, after the comparisons that need the values. Source stays, so the page can still
  // tell that the secret is stored.
  if (entry.Secret) variable.Value.clear();
  return variable;
}

}  // namespace

EnvView ViewEnv(const Context& ctx) {
  const auto service = vault::Active();
  EnvView view{.EnvPath = config::EnvFilePath(),
               .VaultConfigured = service->Configured(),
               .VaultEnvironment = config::Current()->Environment};
  view.EnvFileExists = os::Exists(view.EnvPath);

  const envfile::Values file = envfile::Parse(view.EnvPath).value_or(envfile::Values());
  StringMap<std::string> layer;
  if (view.VaultConfigured) layer = service->Layer(ctx, view.VaultEnvironment);
  for (const SchemaEntry& entry : Schema()) view.Variables.push_back(Describe(entry, file, layer));
  return view;
}

std::vector<std::string> ShadowedByEnvironment(std::vector<std::string> keys) {
  // A variable that is set but empty counts as not set.
  std::erase_if(keys, [](const std::string& key) { return os::Getenv(key).empty(); });
  return SortedUnique(std::move(keys));
}

}  // namespace qv::setup
