#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/logging/logger.h"
#include "vault/key_files.h"
#include "vault/keyring.h"
#include "vault/redactor.h"
#include "vault/store.h"

namespace qv::db {
class Pool;
}

// The process's way to its secrets. The service is replaced as a whole when the key, the pool or the stored
// secrets change, so ask Active() for it each time. Tests use vault/testing.h.
//
//   std::string token = vault::ResolveRefValue(ctx, repo.Token);
//   auto key = vault::Active()->Resolve(ctx, environment, repo.ID, "API_KEY");
namespace qv::vault {

inline constexpr ErrorKind kErrSecretsStored{"vault: secrets are stored"};
inline constexpr ErrorKind kErrTierUnreadable{"vault: a storage tier could not be read"};
inline constexpr ErrorKind kErrKeyLoaded{"vault: an encryption key is already loaded"};
inline constexpr ErrorKind kErrWrongKey{"vault: that key does not open any stored secret"};
inline constexpr ErrorKind kErrNothingToCheck{"vault: no stored secrets to check the key against"};
inline constexpr ErrorKind kErrKeyOpensNothing{"vault: the loaded key opens none of the stored secrets"};

struct KeyStatus {
  bool Configured = false;
  int64_t KeyVersion = 0;
  std::string KeyFingerprint;
  std::vector<int64_t> KeyVersions;
  std::string KeySource;  // "env", "file" or empty.
  std::string Backend;
  std::string FilePath;
  bool FileExists = false;
  std::string Environment;
  int64_t Secrets = 0;      // At most 1 without any key: the count stops there.
  bool KeyMissing = false;  // There are secrets but no key.
  int64_t LayerKeys = 0;
  int64_t RedactorSize = 0;
  std::vector<std::string> Undecryptable;
  std::string Error;

  static void Fields(auto& self, auto&& field) {
    field("configured", self.Configured);
    field("key_version", self.KeyVersion);
    field("key_fingerprint", self.KeyFingerprint);
    field("key_versions", self.KeyVersions);
    field("key_source", self.KeySource);
    field("backend", self.Backend);
    field("file_path", self.FilePath);
    field("file_exists", self.FileExists);
    field("environment", self.Environment);
    field("secrets", self.Secrets);
    field("key_missing", self.KeyMissing);
    field("layer_keys", self.LayerKeys);
    field("redactor_size", self.RedactorSize);
    field("undecryptable", self.Undecryptable);
    field("error", self.Error, json::kOmitEmpty);
  }
};

struct SelfTestReport {
  int64_t Secrets = 0;
  std::vector<std::string> Undecryptable;
  std::optional<Error> Err;  // The listing failed, or kErrNoKey stopped the test.
};

struct WipeReport {
  int64_t Deleted = 0;
  std::optional<Error> Err;
};

class DBStore;
class FileStore;

// Safe on any thread. Every value that it hands out is registered with the redactor.
class Service {
 public:
  // The placeholder: no key and no tier.
  Service();
  // `pool` may be null; else it must outlive every use of the service and its last FlushTouches.
  Service(const Lookup& lookup, db::Pool* pool, std::string_view file_path, logging::Logger log,
          std::shared_ptr<Redactor> redactor);

  bool Configured() const { return !keyring_.NotConfigured(); }
  const std::string& FilePath() const { return file_path_; }
  const Keyring& GetKeyring() const { return keyring_; }
  Redactor& GetRedactor() const { return *redactor_; }

  // The store that VAULT_BACKEND chose. Attach again after changing it, so that the settings follow.
  Store& GetStore() const { return *store_; }
  // Whether a secret written with the backend "file" really lands in the bundle.
  bool UsesFileTier() const { return store_->Backend() != kBackendDB && !file_path_.empty(); }

  Result<std::optional<Secret>> Get(const Context& ctx, std::string_view ref) const;
  // The first value along ResolutionOrder. Failures are logged and passed over.
  std::optional<std::string> Resolve(const Context& ctx, std::string_view environment, int64_t repo_id,
                                     std::string_view name) const;
  // The secret that a "vault:<ref>" stands for, or "" and a warning. Any other text is returned as it is.
  std::string ResolveRefValue(const Context& ctx, std::string_view text) const;

  // A listing that lacks nothing: it fails when a tier cannot be read or the database is not connected.
  Result<std::vector<Secret>> ListComplete(const Context& ctx, std::string_view prefix) const;
  // Fails when a secret is stored under `ref` but does not open. To its writer such a secret looks absent,
  // yet the right key would bring it back.
  qv::Status CheckReplaceable(const Context& ctx, std::string_view ref) const;

  // The global secrets by name, overlaid by those of the environment.
  StringMap<std::string> Layer(const Context& ctx, std::string_view environment) const;
  // Opens every stored secret.
  SelfTestReport SelfTest(const Context& ctx) const;

  KeyStatus Status(const Context& ctx) const;
  // Succeeds only when no tier holds a secret; else kErrSecretsStored or kErrTierUnreadable.
  qv::Status ConfirmEmpty(const Context& ctx) const;
  // Succeeds when the key opens a stored secret; else kErrWrongKey, kErrNothingToCheck or the store's error.
  qv::Status CheckKey(const Context& ctx, std::string_view key_text) const;
  // For what writes or exports: fails with kErrKeyOpensNothing when secrets are stored and the loaded keys
  // open none of them, since whatever is written then can never be read beside them. Without a key there is
  // nothing to check.
  qv::Status CheckLoadedKey(const Context& ctx) const;
  // Whether the loaded keys open a secret as listed.
  bool Opens(const Secret& listed) const;
  // Writes a key that passes CheckKey to the key file and returns its path. Attach loads it. This and Wipe
  // fail with kErrKeyLoaded unless the key is missing.
  Result<std::string> RestoreKey(const Context& ctx, std::string_view key_text) const;
  // Deletes every secret, stopping at the first failure.
  WipeReport Wipe(const Context& ctx) const;

  // Changes whenever what the tiers hold changes, also when another program changed it.
  Result<std::string> StoredStamp(const Context& ctx) const;

  // Waits for the read counters that are being written in the background. Call it before closing the pool.
  void FlushTouches() const;

 private:
  friend std::shared_ptr<const Service> Init(const Lookup&, db::Pool*, std::string_view,
                                             const logging::Logger&);
  friend std::shared_ptr<const Service> Boot(const logging::Logger&, logging::Level);
  friend std::shared_ptr<const Service> Attach(const Context&, db::Pool*, const logging::Logger&,
                                               logging::Level);
  friend std::shared_ptr<const Service> AttachToRead(const Context&, db::Pool*, const logging::Logger&,
                                                     logging::Level);

  void Remember(const Secret& secret) const;
  void RefreshLayer(const Context& ctx, std::string_view phase, logging::Level note) const;
  void LogSelfTest(const Context& ctx) const;
  bool EnsureKey(const Context& ctx, const std::string& key_path) const;
  qv::Status CheckConnected() const;
  qv::Status TiersEmpty(const Context& ctx) const;
  bool HasStoredSecrets(const Context& ctx) const;

  Keyring keyring_;
  std::string file_path_;
  bool has_pool_ = false;
  std::shared_ptr<FileStore> file_;
  std::shared_ptr<DBStore> db_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Redactor> redactor_;
  logging::Logger log_;
};

// Never null: before the first Init, a fresh placeholder.
std::shared_ptr<const Service> Active();

// Builds a service and makes it the active one. Whatever the previous one redacted stays hidden. An empty
// `file_path` means VAULT_FILE.
std::shared_ptr<const Service> Init(const Lookup& lookup, db::Pool* pool, std::string_view file_path,
                                    const logging::Logger& log);

// Init from the settings with the file tier alone, which also publishes the secrets as the lowest layer of
// the configuration. Problems are logged, and show in the status; the layer itself is noted at `note`.
std::shared_ptr<const Service> Boot(const logging::Logger& log, logging::Level note = logging::Level::kInfo);

// The same with both tiers. With a pool and nothing stored anywhere, it creates a missing key.
std::shared_ptr<const Service> Attach(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                                      logging::Level note = logging::Level::kInfo);

// The same for what only reports on the store: it never creates a key. As with the service, the pool must
// outlive the active service, so it serves a process that reports and ends.
std::shared_ptr<const Service> AttachToRead(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                                            logging::Level note = logging::Level::kInfo);

// Attach, when another program has changed what the tiers hold since the settings layer was read, so that
// a secret stored with the admin tool serves the next run. Cheap otherwise. Gives whether it attached.
bool AttachIfChanged(const Context& ctx, db::Pool* pool, const logging::Logger& log);

// Attach after reading the configuration again.
std::shared_ptr<const Service> ReloadVault(const Context& ctx, db::Pool* pool, const logging::Logger& log);

// CheckLoadedKey for the keys that `lookup` names, over the default file and, given a pool, the database.
qv::Status CheckStoredKey(const Context& ctx, const Lookup& lookup, db::Pool* pool);

// Through the active service. The second gives nothing for a reference that resolves to nothing.
std::string ResolveRefValue(const Context& ctx, std::string_view text);
std::optional<std::string> ResolveRefValuePtr(const Context& ctx, const std::optional<std::string>& text);

}  // namespace qv::vault
