/*
 * Keeps stored secrets from ending up beside a key that does not open them: a new key is made only
 * when both tiers can be read and are empty, and a given key is written only after it has opened a
 * stored secret. RestoreKey and Wipe are the ways out when secrets remain without a key, and both
 * refuse while one is loaded. The service's own keyring stays as it is, so a key file written here
 * takes effect with a service built later.
 */
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"
#include "platform/config/config.h"
#include "platform/db/errors.h"
#include "platform/db/outage_watch.h"
#include "vault/db_store.h"
#include "vault/file_store.h"
#include "vault/service.h"

// The state of the service's key: creating it on first use, reporting on it, and recovering from its loss.
namespace qv::vault {
namespace {

constexpr Duration kCheckTimeout = 5s;

std::string BackendSetting() { return Or(TrimLower(config::Get("VAULT_BACKEND")), "both"); }

std::string KeySource(bool configured) {
  // The variable is named first even when a key file is set. "file" can also mean a configured
  // path from which no key was loaded.
  if (!IsBlank(config::Get("VAULT_ENCRYPTION_KEY"))) return "env";
  return configured || !IsBlank(config::Get("VAULT_KEY_FILE")) ? "file" : "";
}

// Under the lock of GenerateVaultKey, which would otherwise replace a key that it has not seen.
Result<bool> CreateKeyFileLocked(const Context& ctx, std::string_view path) {
  bool created = false;
  TRY(atomicfile::WithLock(ctx.WithTimeout(kCheckTimeout), path, [&]() -> Status {
    created = TRY(CreateKeyFile(path));
    return {};
  }));
  return created;
}

// Gives the process that created the file time to fill it.
bool AwaitKeyFile(const Context& ctx, std::string_view path) {
  // Reads at least once, then about every 25 milliseconds for two seconds, some 80 times at most.
  const CancelScope patience = ctx.WithTimeout(2s);
  do {
    if (!ReadKeyFile(path).empty()) return true;
  } while (Sleep(patience, 25ms));
  return false;
}

}  // namespace

// Never fails: a tier that cannot be read shows in the record, which an open route serves, so an outage of
// the database is named in those words alone and its details go to the log.
KeyStatus Service::Status(const Context& ctx) const {
  const db::BestEffort reported;
  KeyStatus status{
      .Configured = Configured(),
      .KeyVersion = keyring_.Version(),
      .KeyFingerprint = keyring_.Fingerprint(),
      .KeyVersions = keyring_.Versions(),
      .KeySource = KeySource(Configured()),
      .Backend = BackendSetting(),
      .FilePath = file_path_,
      .FileExists = os::Exists(file_path_),
      .Environment = config::Current()->Environment,
      .KeyMissing = !Configured() && HasStoredSecrets(ctx),
      .LayerKeys = static_cast<int64_t>(config::VaultLayerSize()),
      .RedactorSize = static_cast<int64_t>(redactor_->Size()),
  };
  SelfTestReport test = SelfTest(ctx);
  status.Secrets = test.Secrets;
  status.Undecryptable = std::move(test.Undecryptable);
  if (test.Err && db::IsOutage(*test.Err)) {
    log_.Warn("vault: the status could not read the database tier", {{"err", *test.Err}});
    status.Error = "database unavailable";
  } else if (test.Err) {
    status.Error = test.Err->Is(kErrNoKey) ? "no encryption key configured" : test.Err->Message();
  }
  return status;
}

Status Service::ConfirmEmpty(const Context& ctx) const {
  // TiersEmpty alone would take a database that is not connected for an empty one.
  TRY(CheckConnected());
  return TiersEmpty(ctx);
}

Status Service::CheckKey(const Context& ctx, std::string_view key_text) const {
  key_text = Trim(key_text);
  if (key_text.empty()) return kErrWrongKey;
  const auto secrets = TRY(store_->List(ctx));
  if (secrets.empty()) return kErrNothingToCheck;
  // The key is tried under the version that the secret was sealed with, so a secret of version 3
  // gets a keyring with this key as version 3. One that opens is enough, as others may have been
  // sealed with another key.
  const auto opens = [&](const Secret& secret) {
    return NewKeyring(key_text, secret.KeyVersion)
        .Open(secret.Ref, secret.ValueEnc, secret.KeyVersion)
        .has_value();
  };
  if (std::ranges::none_of(secrets, opens)) return kErrWrongKey;
  return {};
}

Status Service::CheckLoadedKey(const Context& ctx) const {
  if (!Configured()) return {};
  const auto secrets = TRY(store_->List(ctx.WithTimeout(kCheckTimeout)));
  // Passes with nothing stored or with one secret that opens; with three stored and none open it
  // fails and names the 3.
  if (secrets.empty() || std::ranges::any_of(secrets, [&](const Secret& secret) { return Opens(secret); })) {
    return {};
  }
  return Errorf(
      "{} ({} stored) — wrong VAULT_ENCRYPTION_KEY, or a retired key missing from VAULT_ENCRYPTION_KEY_OLD",
      kErrKeyOpensNothing, secrets.size());
}

bool Service::Opens(const Secret& listed) const {
  return keyring_.Open(listed.Ref, listed.ValueEnc, listed.KeyVersion).has_value();
}

Status CheckStoredKey(const Context& ctx, const Lookup& lookup, db::Pool* pool) {
  // A service for this check alone: it is not made active, and it has a redactor of its own.
  return Service(lookup, pool, DefaultFilePath(), logging::Default(), std::make_shared<Redactor>())
      .CheckLoadedKey(ctx);
}

Result<std::string> Service::RestoreKey(const Context& ctx, std::string_view key_text) const {
  if (Configured()) return kErrKeyLoaded;
  // Before the write, so that a key that opens nothing does not reach the key file.
  TRY(CheckKey(ctx, key_text));
  std::string path = DefaultKeyPath();
  TRY(WriteKeyFile(path, key_text));
  return path;
}

WipeReport Service::Wipe(const Context& ctx) const {
  if (Configured()) return {.Err = kErrKeyLoaded};
  const auto secrets = store_->List(ctx);
  if (!secrets) return {.Err = secrets.error()};
  WipeReport report;
  for (const Secret& secret : *secrets) {
    // Deleted counts what is already gone: a failure on the third of five secrets reports 2 and
    // the error.
    if (const auto deleted = store_->Delete(ctx, secret.Ref); !deleted) {
      report.Err = deleted.error().Wrap("vault: wipe stopped at {}", secret.Ref);
      break;
    }
    ++report.Deleted;
  }
  return report;
}

bool Service::EnsureKey(const Context& ctx, const std::string& key_path) const {
  if (const auto empty = TiersEmpty(ctx); !empty) {
    // Stored secrets are an ordinary reason to create nothing and go unlogged; a tier that cannot
    // be read may hide some, so it is reported.
    if (empty.Is(kErrTierUnreadable)) log_.Warn("vault: not creating a key", {{"err", empty.error()}});
    return false;
  }
  const Result<bool> created = CreateKeyFileLocked(ctx, key_path);
  if (!created) {
    log_.Error("vault: could not create the encryption key", {{"path", key_path}, {"err", created.error()}});
    return false;
  }
  if (*created) {
    log_.Info("vault: created the encryption key — keep a copy somewhere safe", {{"path", key_path}});
    return true;
  }
  // The file was already there, perhaps just created by another process that has yet to write its
  // key, so an empty one is given a moment.
  if (AwaitKeyFile(ctx, key_path)) return true;
  log_.Error("vault: the key file exists but is empty", {{"path", key_path}});
  return false;
}

// Without a pool the database tier looks empty, whatever it holds.
Status Service::CheckConnected() const {
  // A missing pool matters only when a database is configured and the backend setting is not the
  // file alone.
  if (has_pool_ || BackendSetting() == kBackendFile || config::Current()->DatabaseURL.empty()) return {};
  return Errorf("{} (db): the database is configured but not connected", kErrTierUnreadable);
}

// Asks the tiers themselves, since the chain passes over one that fails.
Status Service::TiersEmpty(const Context& ctx) const {
  const CancelScope limited = ctx.WithTimeout(kCheckTimeout);
  // The first tier that fails or holds a secret settles the answer, so the database may not be
  // asked; both share the five seconds.
  for (Store* tier : std::initializer_list<Store*>{file_.get(), db_.get()}) {
    const auto secrets = tier->List(limited);
    if (!secrets) {
      return Errorf("{} ({}): {}", kErrTierUnreadable, tier->Backend(), secrets.error().Message());
    }
    if (!secrets->empty()) return kErrSecretsStored;
  }
  return {};
}

bool Service::HasStoredSecrets(const Context& ctx) const {
  const auto secrets = store_->List(ctx.WithTimeout(kCheckTimeout));
  // A failed listing counts as none, so false does not prove the tiers empty; EnsureKey relies on
  // TiersEmpty instead.
  return secrets && !secrets->empty();
}

}  // namespace qv::vault
