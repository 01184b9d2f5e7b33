/*
 * Reads secrets through the store chosen at construction and registers the values it hands out
 * with the redactor, so that output can hide them. RefreshLayer ties the rest together: it notes
 * the stamp of the tiers, gathers the global and environment secrets, publishes them to the
 * configuration, reloads that and then runs the self-test. A secret that does not open is logged
 * and left out of the layer, so one bad entry does not cost the others.
 */
#include "vault/service.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/config/config.h"
#include "vault/chain_store.h"
#include "vault/db_store.h"
#include "vault/exposure.h"
#include "vault/file_store.h"
#include "vault/ref.h"
#include "vault/state.h"

namespace qv::vault {
namespace {

constexpr Duration kRefreshTimeout = 15s;

std::shared_ptr<Store> ChooseStore(std::string_view backend, std::shared_ptr<Store> file,
                                   std::shared_ptr<Store> db) {
  // An empty or unknown setting ends in the chain over both tiers, the file before the database.
  if (backend == kBackendFile) return file;
  if (backend == kBackendDB) return db;
  return std::make_shared<ChainStore>(std::vector{std::move(file), std::move(db)}, kBackendDB);
}

// Order decides precedence, as Layer lets later scopes overwrite earlier ones: " prod " gives
// "global", then "env:prod".
std::vector<std::string> LayerScopes(std::string_view environment) {
  if (IsBlank(environment)) return {"global"};
  return {"global", fmt::format("env:{}", Trim(environment))};
}

}  // namespace

Service::Service()
    : file_(std::make_shared<FileStore>("", keyring_)),
      db_(std::make_shared<DBStore>(nullptr, keyring_)),
      store_(std::make_shared<ChainStore>(std::vector<std::shared_ptr<Store>>(), kBackendFile)),
      redactor_(std::make_shared<Redactor>()),
      log_(logging::Default()) {}

// Members are built in the order of their declaration, not of this list: the tiers read keyring_
// and file_path_, and store_ takes file_ and db_, so those must stay declared first.
Service::Service(const Lookup& lookup, db::Pool* pool, std::string_view file_path, logging::Logger log,
                 std::shared_ptr<Redactor> redactor)
    : keyring_(KeyringFromEnv(lookup)),
      file_path_(Trim(Or(file_path, lookup("VAULT_FILE")))),
      has_pool_(pool != nullptr),
      file_(std::make_shared<FileStore>(file_path_, keyring_)),
      db_(std::make_shared<DBStore>(pool, keyring_)),
      store_(ChooseStore(TrimLower(lookup("VAULT_BACKEND")), file_, db_)),
      redactor_(std::move(redactor)),
      log_(std::move(log)) {}

Result<std::optional<Secret>> Service::Get(const Context& ctx, std::string_view ref) const {
  std::optional<Secret> secret = TRY(store_->Get(ctx, ref));
  // An absent secret is a success with nothing in it; an empty value is returned but not
  // registered.
  if (secret && !secret->Value.empty()) Remember(*secret);
  return secret;
}

std::optional<std::string> Service::Resolve(const Context& ctx, std::string_view environment, int64_t repo_id,
                                            std::string_view name) const {
  // A reference that fails, is absent or holds an empty value passes the turn to the next.
  for (const Ref& ref : ResolutionOrder(environment, repo_id, name)) {
    const auto found = Get(ctx, ref.String());
    if (!found) {
      log_.Warn("vault: resolve failed", {{"ref", ref.String()}, {"err", found.error()}});
    } else if (*found && !(*found)->Value.empty()) {
      return (*found)->Value;
    }
  }
  return std::nullopt;
}

std::string Service::ResolveRefValue(const Context& ctx, std::string_view text) const {
  if (!IsRefValue(text)) return std::string(text);
  // "vault:global/TOKEN" leaves "global/TOKEN".
  const std::string_view ref = Trim(TrimPrefix(Trim(text), kRefValuePrefix));
  const auto found = Get(ctx, ref);
  if (found && *found) return (*found)->Value;
  if (found) {
    log_.Warn("vault: column reference points at a secret that does not exist", {{"ref", ref}});
  } else {
    log_.Warn("vault: could not resolve column reference", {{"ref", ref}, {"err", found.error()}});
  }
  // Empty rather than the reference text, so that a caller does not send "vault:..." on as if it
  // were the secret.
  return {};
}

Result<std::vector<Secret>> Service::ListComplete(const Context& ctx, std::string_view prefix) const {
  // Checked first, since an unconnected database would list as empty and the result would pass for
  // complete.
  TRY(CheckConnected());
  return store_->ListComplete(ctx, prefix);
}

Status Service::CheckReplaceable(const Context& ctx, std::string_view ref) const {
  const std::string key = TRY(CanonicalRef(ref));
  const auto opened = store_->Get(ctx, key, Read::kQuiet);
  // Success covers an absent secret too, where a write has nothing to replace.
  if (opened) return {};
  // A database that is down fails the read too, and must not keep its own address from being corrected.
  const auto listed = store_->List(ctx, key);
  // The listing goes by prefix, so "global/KEY" may also bring "global/KEY_2"; only an exact match
  // blocks the write.
  if (!listed || std::ranges::count(*listed, key, &Secret::Ref) == 0) return {};
  return Errorf("{}; load the key that sealed it, or delete the secret first", opened.error());
}

StringMap<std::string> Service::Layer(const Context& ctx, std::string_view environment) const {
  StringMap<std::string> layer;
  for (const std::string& scope : LayerScopes(environment)) {
    const std::string prefix = scope + "/";
    const auto complete = store_->ListComplete(ctx, prefix);
    // Falls back to a listing that may lack a tier, which still fills the layer but cannot show
    // that a secret is gone.
    const auto listed = complete ? complete : store_->List(ctx, prefix);
    if (!listed) {
      log_.Warn("vault: layer read failed", {{"scope", scope}, {"err", listed.error()}});
      continue;
    }
    StringSet stored;
    for (const Secret& entry : *listed) {
      // Noted before the secret is opened, so one that is stored but unreadable keeps its mark.
      stored.insert(entry.Ref);
      const auto found = store_->Get(ctx, entry.Ref, Read::kQuiet);
      if (!found) {
        log_.Warn("vault: skipping undecryptable secret", {{"ref", entry.Ref}, {"err", found.error()}});
      }
      // Skipping here keeps an earlier value: if env:prod/TOKEN is empty or does not open,
      // global/TOKEN stays in the layer.
      if (!found || !*found || (*found)->Value.empty()) continue;
      Remember(**found);
      layer[entry.Name] = (*found)->Value;
    }
    // Only a secret that is known to be gone loses its mark, never one that is out of reach for a moment.
    if (complete) ForgetScope(prefix, stored);
  }
  return layer;
}

SelfTestReport Service::SelfTest(const Context& ctx) const {
  const auto listed = store_->List(ctx);
  if (!listed) return {.Err = listed.error()};
  SelfTestReport report;
  for (const Secret& entry : *listed) {
    ++report.Secrets;
    const auto opened = store_->Get(ctx, entry.Ref, Read::kQuiet);
    // Without a key the rest would fail alike, so the test ends at this entry; when it is the
    // first, the count is 1.
    if (opened.Is(kErrNoKey)) return {.Secrets = report.Secrets, .Err = opened.error()};
    if (!opened) report.Undecryptable.push_back(entry.Ref);
    // The layer reads only its own scopes, and a repository's secret must be hidden before a run reads it.
    if (opened && *opened && !(*opened)->Value.empty()) Remember(**opened);
  }
  return report;
}

void Service::FlushTouches() const { db_->FlushTouches(); }

Result<std::string> Service::StoredStamp(const Context& ctx) const {
  // Either tier failing fails the whole stamp; RefreshLayer then records an empty one.
  return TRY(file_->Stamp()) + " " + TRY(db_->Stamp(ctx));
}

void Service::Remember(const Secret& secret) const {
  redactor_->RegisterSecret(secret.Ref, secret.Value);
  NoteExposure(secret);
}

void Service::RefreshLayer(const Context& ctx, std::string_view phase, logging::Level note) const {
  // Leaves without touching the stamp or the layer, so whatever was published before stays.
  if (!Configured()) {
    log_.Debug("vault: no encryption key configured — .env remains the only secret store");
    if (HasStoredSecrets(ctx)) {
      log_.Warn(
          "vault: secrets are stored but no key is configured — restore the key on the Secrets page or with "
          "`vault restore-key`, or they cannot be read; here, the page is `POST /internal/vault/restore-key` "
          "and the command `quorvantelisk-admin vault restore-key`");
    }
    return;
  }

  // The layer serves the whole process: a client that hangs up must not leave it without the database's part.
  const Context detached = ctx.Detached();
  // Kept until the method returns, so that an older read cannot overwrite a newer layer. The 15
  // seconds start only after the wait for the turn.
  const Result<Hold> turn = ProcessState().Refreshing.Lock(detached);
  const CancelScope limited = detached.WithTimeout(kRefreshTimeout);

  // Taken first, so that a change made while the layer is read shows as a change afterwards.
  *ProcessState().LayerStamp.Lock() = StoredStamp(limited).value_or("");
  StringMap<std::string> layer = Layer(limited, config::Current()->Environment);
  const size_t keys = layer.size();
  config::SetVaultLayer(std::move(layer));
  // Comes after SetVaultLayer so that the reload takes in the new secrets; if it fails, the
  // self-test still runs.
  if (const auto loaded = config::Load(); !loaded) {
    log_.Error("vault: config reload after layer refresh failed", {{"err", loaded.error()}});
  }
  log_.Log(note, "vault: secret layer loaded",
           {{"phase", phase},
            {"keys", keys},
            {"key_version", keyring_.Version()},
            {"key_fingerprint", keyring_.Fingerprint()},
            {"environment", config::Current()->Environment}});
  LogSelfTest(limited);
}

void Service::LogSelfTest(const Context& ctx) const {
  const SelfTestReport report = SelfTest(ctx);
  if (report.Err) {
    // RefreshLayer reports a missing key in its own words, so it is not logged again here.
    if (!report.Err->Is(kErrNoKey)) log_.Warn("vault: self-test could not run", {{"err", *report.Err}});
  } else if (report.Undecryptable.empty()) {
    log_.Debug("vault: self-test clean", {{"secrets", report.Secrets}});
  } else {
    log_.Error(
        "vault: secrets that cannot be decrypted with the loaded keys",
        {{"count", report.Undecryptable.size()},
         {"total", report.Secrets},
         {"refs", report.Undecryptable},
         {"hint", "wrong VAULT_ENCRYPTION_KEY, or a retired key missing from VAULT_ENCRYPTION_KEY_OLD"}});
  }
}

}  // namespace qv::vault
