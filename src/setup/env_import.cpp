/*
 * ImportEnv parses the .env file once, picks the keys that may go to the vault and runs ImportKey
 * on them one at a time, gathering the outcomes in a single ImportResult. A key that fails is
 * noted under its name and the loop goes on. The file is rewritten once, at the end, for the keys
 * whose value the vault then holds. ToJSON turns the result into the answer, adding the warning
 * about keys left in the file and the list of those the process environment sets.
 */
#include "setup/env_import.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/config/config.h"
#include "platform/envfile/envfile.h"
#include "setup/env_view.h"
#include "setup/schema.h"
#include "vault/ref.h"
#include "vault/service.h"

namespace qv::setup {
namespace {

std::vector<std::string> Candidates(const ImportRequest& request) {
  // The token is needed before there is a database, so only the file tier may take it.
  std::vector<std::string> keys = request.Backend == vault::kBackendFile ? SecureEnvKeys() : SecretEnvKeys();
  const auto wanted = Transform(request.Keys, [](const std::string& key) { return Trim(key); });
  // Requested keys only narrow the list: a name outside it is dropped without an error. A request
  // holding one blank string is not an empty request, since it trims to "" and matches no key.
  if (!wanted.empty()) std::erase_if(keys, [&](const std::string& key) { return !Contains(wanted, key); });
  return keys;
}

json::Object Labels(std::string_view key, std::string_view env_path) {
  const SchemaEntry* entry = FindSchemaEntry(key);
  return {{"label", entry ? entry->Label : key},
          {"group", entry ? entry->Group : "Worker"},
          {"source", fmt::format("imported from {}", env_path)}};
}

Status ImportKey(const Context& ctx, const vault::Service& service, const ImportRequest& request,
                 const std::string& key, const std::string& value, ImportResult& result) {
  const std::string ref = TRY(vault::CanonicalRef(result.Scope + "/" + key));
  const Result<std::optional<vault::Secret>> read = service.Get(ctx, ref);
  // With Overwrite a failed read counts as no stored secret, and the value is put anew.
  if (!read && !request.Overwrite) return read.error();

  std::optional<vault::Secret> stored = read.value_or(std::nullopt);
  // With `a` stored, `b` in the file and no Overwrite, the key counts as unchanged and returns
  // early, so `b` is not blanked in the file while the vault holds something else.
  if (stored && (stored->Value == value || !request.Overwrite)) {
    result.Unchanged.insert(key);
    if (stored->Value != value) return {};
  } else {
    stored = TRY(service.GetStore().Put(ctx, {.Ref = ref,
                                              .Value = value,
                                              .Metadata = Labels(key, result.EnvPath),
                                              .Backend = request.Backend,
                                              .CreatedBy = "import-env"}));
    result.Imported.insert(key);
  }
  // From here on `stored` is set and holds the file's value. Its backend, which Put may have
  // settled, decides whether the key can leave the file.
  if (request.BlankEnvFile) {
    (MustKeepInEnvFile(key, stored->Backend) ? result.Kept : *result.Blanked).insert(key);
  }
  return {};
}

void BlankInFile(const Context& ctx, ImportResult& result) {
  envfile::Values updates;
  for (const std::string& key : *result.Blanked) updates[key] = "";
  if (updates.empty()) return;
  const Status written = envfile::WriteContext(ctx, result.EnvPath, updates);
  if (written) return;
  // The keys are in the vault by now, so they stay in Imported or Unchanged and gain an entry in
  // Failed as well, which turns `success` false. Blanked is reset after the loop, which still
  // reads it.
  for (const std::string& key : *result.Blanked) {
    result.Failed[key] =
        fmt::format("stored in the vault, but could not be cleared from .env: {}", written.error());
  }
  result.Blanked.reset();
}

std::string KeptWarning(const ImportResult& result) {
  if (result.Kept.empty()) return {};
  return fmt::format(
      "{} stayed in {} — they are what opens the database, and they are stored in the vault's database tier, "
      "which is inside it. Store them in the file tier (VAULT_BACKEND=file, or `quorvantelisk-admin vault "
      "set` on a deployment whose chain writes there) and re-run to clear them. They were copied into the "
      "vault all the same.",
      Join(result.Kept, ", "), result.EnvPath);
}

}  // namespace

json::Value ToJSON(const ImportResult& result) {
  std::vector<std::string> in_vault = ToStrings(result.Imported);
  AppendAll(in_vault, result.Unchanged);
  return json::Object{{"success", result.Failed.empty()},
                      {"scope", result.Scope},
                      {"imported", result.Imported},
                      {"unchanged", result.Unchanged},
                      {"blanked_in_env_file", result.Blanked},
                      {"kept_in_env_file", result.Kept},
                      {"warning", KeptWarning(result)},
                      {"shadowed_by_environment", ShadowedByEnvironment(std::move(in_vault))},
                      {"failed", result.Failed},
                      {"env_path", result.EnvPath}};
}

Result<ImportResult> ImportEnv(const Context& ctx, const vault::Service& service,
                               const ImportRequest& request) {
  ImportResult result{.Scope = FirstNonBlank(request.Scope, "global"), .EnvPath = config::EnvFilePath()};
  const envfile::Values file = TRY(envfile::Parse(result.EnvPath));
  for (const std::string& key : Candidates(request)) {
    const std::string value = Trim(FindOr(file, key));
    // A blank setting is skipped and shows up in no list, so it cannot replace a stored secret
    // with nothing.
    if (value.empty()) continue;
    if (const Status imported = ImportKey(ctx, service, request, key, value, result); !imported) {
      result.Failed[key] = imported.error().Message();
    }
  }
  BlankInFile(ctx, result);
  return result;
}

}  // namespace qv::setup
