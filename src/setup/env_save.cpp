/*
 * SaveEnvVariables hands each submitted variable to an EnvSaver, which sends it either to the
 * vault or to the pending file updates and records under which heading it ended. The vault is
 * changed at once, while the file is only read: what it needs is collected in FileUpdates, for
 * WriteEnvFile to apply later. A value that reaches the vault is normally blanked in the file,
 * except where the key must be readable before the vault's database is open. A failure concerns
 * one key and does not stop the others.
 */
#include "setup/env_save.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "setup/schema.h"
#include "vault/ref.h"
#include "vault/service.h"

namespace qv::setup {
namespace {

using vault::Secret;

bool IsSecretKey(std::string_view key) {
  const SchemaEntry* entry = FindSchemaEntry(key);
  return entry != nullptr && entry->Secret;
}

Secret NewEnvSecret(const std::string& ref, std::string_view key, const std::string& value,
                    const std::optional<Secret>& existing) {
  json::Object metadata{{"source", "settings page"}};
  if (const SchemaEntry* entry = FindSchemaEntry(key)) {
    metadata.Merge({{"label", entry->Label}, {"group", entry->Group}});
  }
  if (existing) metadata.Merge(existing->Metadata);
  return {.Ref = ref, .Value = value, .Metadata = std::move(metadata), .CreatedBy = "settings"};
}

class EnvSaver {
 public:
  EnvSaver(const Context& ctx, const vault::Service& service, envfile::Values file)
      : ctx_(ctx), service_(service), file_(std::move(file)) {}

  void Save(const std::string& key, const std::string& value) {
    // This comes before the choice of vault or file, so a blank secret leaves a file value alone
    // in both cases. One that is not in the file goes on, and Clear ignores it if the vault holds
    // it.
    if (IsBlank(value) && IsSecretKey(key) && InFile(key)) return result_.IgnoredBlank.push_back(key);

    // Without a ref the value goes to the file: no configured vault, a bootstrap key, or a name
    // that CanonicalRef rejects.
    const std::optional<std::string> ref =
        service_.Configured() && !BootstrapKey(key) ? EnvSecretRef(key) : std::nullopt;
    if (!ref) {
      result_.FileUpdates[key] = value;
    } else if (const Status saved = IsBlank(value) ? Clear(key, *ref) : Store(key, *ref, value); !saved) {
      result_.Failed[key] = saved.error().Message();
    }
  }

  // Moves the result out, so the saver is spent afterwards; hence the call on an rvalue.
  EnvSaveResult Finish() && { return std::move(result_); }

 private:
  Status Store(const std::string& key, const std::string& ref, const std::string& value) {
    std::optional<Secret> secret = Find(ref);
    if (secret && secret->Value == value) {
      result_.UnchangedInVault.push_back(key);
    } else {
      // Find reports a failed read as no secret, so this asks the service before Put replaces
      // anything. A refusal returns here, with the file updates untouched.
      TRY(service_.CheckReplaceable(ctx_, ref));
      secret = TRY(PutEnvSecret(key, NewEnvSecret(ref, key, value, secret)));
      result_.StoredInVault.push_back(key);
    }

    // `secret` is now the stored one, found or just put, so Backend tells where it really lies.
    // For a file-tier key in another backend the file keeps a copy, which must follow the new
    // value: `old` in the file and `new` saved gives an update to `new`.
    if (FileTierKey(key) && secret->Backend != vault::kBackendFile) {
      result_.KeptInEnvFile.push_back(key);
      if (FindOr(file_, key) != value) result_.FileUpdates[key] = value;
    } else {
      BlankInFile(key);
    }
    return {};
  }

  Status Clear(const std::string& key, const std::string& ref) {
    if (Find(ref)) {
      if (IsSecretKey(key)) {
        result_.IgnoredBlank.push_back(key);
        return {};
      }
      // If a delete fails, the return skips BlankInFile, and Save lists the key in Failed.
      TRY(ClearEnvSecret(key));
      result_.ClearedFromVault.push_back(key);
    }
    BlankInFile(key);
    return {};
  }

  void BlankInFile(const std::string& key) {
    if (!InFile(key)) return;
    result_.FileUpdates[key] = "";
    result_.BlankedFromEnvFile.push_back(key);
  }

  // The environment's reference only where a secret is already there, since that one would win.
  std::optional<std::string> EnvSecretRef(std::string_view key) const {
    if (auto ref = EnvironmentRef(key); ref && Find(*ref)) return ref;
    return GlobalRef(key);
  }

  Result<Secret> PutEnvSecret(std::string_view key, Secret secret) const {
    if (FileTierKey(key)) {
      // The file tier is tried on a copy, because the untouched secret is needed for the second
      // Put when the first one fails. That one names no backend, and Store sees from the result
      // where it went.
      Secret for_file = secret;
      for_file.Backend = vault::kBackendFile;
      if (auto stored = service_.GetStore().Put(ctx_, std::move(for_file))) return stored;
    }
    return service_.GetStore().Put(ctx_, std::move(secret));
  }

  Status ClearEnvSecret(std::string_view key) const {
    Status outcome;
    // Both refs have to go: with only the environment's deleted, the global one would take effect
    // again. A failed delete does not stop the second, and the first error is the one returned.
    for (const std::optional<std::string>& ref : {GlobalRef(key), EnvironmentRef(key)}) {
      if (!ref || !Find(*ref)) continue;
      const Status deleted = service_.GetStore().Delete(ctx_, *ref);
      if (outcome) outcome = deleted;
    }
    return outcome;
  }

  static std::optional<std::string> GlobalRef(std::string_view key) {
    return vault::CanonicalRef(fmt::format("global/{}", key)).Optional();
  }

  std::optional<std::string> EnvironmentRef(std::string_view key) const {
    if (environment_.empty()) return std::nullopt;
    // For the environment `prod` and the key `LOG_DIR` this is the canonical form of
    // `env:prod/LOG_DIR`.
    return vault::CanonicalRef(fmt::format("env:{}/{}", environment_, key)).Optional();
  }

  std::optional<Secret> Find(std::string_view ref) const {
    return service_.Get(ctx_, ref).value_or(std::nullopt);
  }
  bool InFile(std::string_view key) const { return !FindOr(file_, key).empty(); }

  const Context& ctx_;
  const vault::Service& service_;
  const envfile::Values file_;
  const std::string environment_{Trim(config::Current()->Environment)};
  EnvSaveResult result_;
};

}  // namespace

EnvSaveResult SaveEnvVariables(const Context& ctx, const vault::Service& service, std::string_view env_path,
                               const envfile::Values& variables) {
  // A file that cannot be parsed counts as empty, so no key is then marked for blanking.
  EnvSaver saver(ctx, service, envfile::Parse(env_path).value_or(envfile::Values()));
  for (const auto& [key, value] : variables) saver.Save(key, value);
  return std::move(saver).Finish();
}

Status WriteEnvFile(const Context& ctx, std::string_view env_path, const envfile::Values& updates) {
  TRY(os::MkdirAll(path::Dir(env_path)));
  return envfile::WriteContext(ctx, env_path, updates);
}

}  // namespace qv::setup
