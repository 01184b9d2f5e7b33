/*
 * Checks the database and the secrets store for the setup page. DatabaseChecks is a chain in which
 * a step runs only if the one before it gave Ok, so its list holds one to three results and ends
 * at the first problem. VaultChecks reads the key status once and derives the further checks from
 * it, adding those that apply. Both take the pool from the Installation, where it may be null.
 */
#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "platform/settings/store.h"
#include "setup/schema.h"
#include "setup/sections.h"

namespace qv::setup {
namespace {

// One limit for the whole chain, not for each query: if the connection check takes 4 seconds, the
// schema and repository checks share the last one.
constexpr Duration kDatabaseTimeout = 5s;

std::string Unchecked(const Error& error) { return "could not be checked: " + error.Message(); }

// Built from the pool's own configuration, so it names the target in use. The password is not
// among the parts shown.
std::string ConnectedTo(const db::Pool& pool) {
  const db::Endpoint target = pool.Config().Target();
  return fmt::format("connected to {} as {} on {}", target.Database, target.User,
                     url::JoinHostPort(target.Host, target.Port));
}

SetupCheck ConnectionCheck(const Context& ctx, const Installation& site) {
  const Topic topic{"db_connection", "Connection"};
  // A null pool has two causes, told apart by whether DATABASE_URL has a source. Either way the
  // remedy ends in a restart, because the pool is built at startup.
  if (site.Pool == nullptr) {
    const auto source = site.ValueSource("DATABASE_URL");
    return topic.Missing(
        source ? fmt::format(
                     "no connection — DATABASE_URL is set (from {}) but the pool was not built at startup",
                     *source)
               : "no connection — DATABASE_URL is not set",
        "Fill in the Database card (host, port, user, password, database), Test Connection, then restart the "
        "worker — connection settings are read once, at startup.",
        "/settings");
  }
  // Having a pool does not prove that the server can be reached, so a trivial query makes the
  // round trip.
  if (const auto answer = site.Pool->Exec(ctx, "SELECT 1"); !answer) {
    return topic.Missing(
        "the pool exists but the database did not answer: " + answer.error().Message(),
        "Start PostgreSQL, then re-scan. The dbrestart script restarts it and verifies it came back.",
        "/settings", "run_script:dbrestart");
  }
  return topic.Ok(ConnectedTo(*site.Pool));
}

SetupCheck SchemaCheck(const Context& ctx, db::Pool& pool) {
  const Topic topic{"db_schema", "Schema"};
  // to_regclass yields NULL for an unknown table instead of raising an error, so an empty database
  // answers false and a failed query keeps its own branch. The tasks table stands for the whole
  // schema.
  const auto migrated = pool.QueryOne<bool>(ctx, "SELECT to_regclass('public.tasks') IS NOT NULL");
  // A failed query says nothing about the schema, so this is a warning and not Missing. It still
  // ends the chain in DatabaseChecks, as it is not Ok.
  if (!migrated) return topic.Warn(Unchecked(migrated.error()));
  if (*migrated) return topic.Ok("migrations applied");
  return topic.Missing("the database is empty — migrations have not been applied",
                       "Apply the migrations (scripts/migrate.sh).", "", "run_script:migrate");
}

SetupCheck ReposCheck(const Context& ctx, db::Pool& pool) {
  const Topic topic{"repos", "Repositories"};
  const auto active = pool.QueryOne<int64_t>(ctx, "SELECT COUNT(*) FROM repos WHERE active");
  if (!active) return topic.Warn(Unchecked(active.error()));
  if (*active > 0) return topic.Ok(fmt::format("{} active", *active));
  return topic.Warn("no active repository is registered",
                    "Add one on the Repositories page. A local folder needs only its path; a Gitea or GitHub "
                    "repo needs a clone URL and a token.",
                    "/repos");
}

SetupCheck KeyCheck(const vault::KeyStatus& status) {
  const Topic topic{"vault_key", "Encryption key"};
  // Has to come before the Configured test. If no key is configured either, the next branch would
  // advise generating one, and a new key cannot open the secrets that are already stored.
  if (status.KeyMissing) {
    return topic.Missing(
        fmt::format("{} secret(s) are stored but their encryption key is missing", status.Secrets),
        "Restore the key on the Secrets page, or with `quorvantelisk-admin vault restore-key`.", "/secrets");
  }
  if (!status.Configured) {
    return topic.Warn(
        "no encryption key — the secrets store is inert and every secret resolves from .env in plaintext",
        "Generate and apply the key. Nothing else in Secrets works until this exists, and it must be "
        "generated only once — a second key orphans everything sealed with the first.",
        "/secrets", "vault_keygen");
  }
  return topic.Ok(fmt::format("key v{} ({}), from {}, holding {} secret(s)", status.KeyVersion,
                              status.KeyFingerprint, status.KeySource, status.Secrets));
}

SetupCheck RecoveryKeyCheck(const Context& ctx, db::Pool& pool, std::string_view fingerprint) {
  const Topic topic{"vault_recovery", "Recovery key"};
  // The setting holds the fingerprint of the saved key, not a yes or no. After a change of key the
  // old fingerprint no longer matches and the warning comes back.
  if (Trim(settings::GetString(ctx, &pool, "recovery_key_saved", "")) == fingerprint) {
    return topic.Ok(fmt::format("saved by the operator (key {})", fingerprint));
  }
  return topic.Warn(
      "the encryption key has not been saved anywhere else — losing this machine's key file loses every "
      "stored secret",
      "Show the recovery key on /setup, keep a copy somewhere safe (a password manager), and confirm.",
      "/setup?force=1");
}

SetupCheck UndecryptableCheck(size_t count) {
  return Topic{"vault_undecryptable", "Unopenable secrets"}.Missing(
      fmt::format("{} secret(s) cannot be decrypted with the loaded key", count),
      "The key changed and its predecessor is missing — put the retired key in VAULT_ENCRYPTION_KEY_OLD, "
      "then "
      "run `quorvantelisk-admin vault rewrap`.",
      "/secrets");
}

std::optional<SetupCheck> PlaintextCheck(const envfile::Values& file) {
  std::vector<std::string> keys = SecureEnvKeys();
  // Drops the names that .env leaves out or leaves blank, so an emptied line such as "NAME=" is
  // not counted as a plaintext secret.
  std::erase_if(keys, [&](const std::string& key) { return IsBlank(FindOr(file, key)); });
  if (keys.empty()) return std::nullopt;
  // Sorted so that the message does not depend on the order in which SecureEnvKeys lists the
  // names.
  std::ranges::sort(keys);
  return Topic{"vault_import", "Plaintext secrets"}.Warn(
      fmt::format("{} secret(s) still sit in .env in plaintext ({})", keys.size(), Join(keys, ", ")),
      "Move them into the secrets store: the \"Move secrets to the vault\" button on /setup, or "
      "`quorvantelisk secure` on the host (creates the key if there is none), then restart. The Secrets "
      "editor's Import works too.",
      "/secrets");
}

}  // namespace

Checks DatabaseChecks(const Context& ctx, const Installation& site) {
  const CancelScope limited = ctx.WithTimeout(kDatabaseTimeout);
  Checks checks = {ConnectionCheck(limited, site)};
  // The pool may be dereferenced here because ConnectionCheck gives Ok only for a non-null pool
  // that has answered.
  if (checks.back().Status == CheckStatus::kOk) checks.push_back(SchemaCheck(limited, *site.Pool));
  if (checks.back().Status == CheckStatus::kOk) checks.push_back(ReposCheck(limited, *site.Pool));
  return checks;
}

Checks VaultChecks(const Context& ctx, const Installation& site) {
  // site.Vault is used without a null test, unlike site.Pool, so the caller must have set it.
  const vault::KeyStatus status = site.Vault->Status(ctx);
  Checks checks = {KeyCheck(status)};
  // The remaining checks make sense only with a key in use. Plaintext secrets need no entry of
  // their own here, as the warning about the absent key already says that they resolve from .env.
  if (!status.Configured) return checks;
  // The operator's confirmation is a setting read through the pool, so without a database the
  // question is left out instead of being answered with a false warning.
  if (site.Pool != nullptr) checks.push_back(RecoveryKeyCheck(ctx, *site.Pool, status.KeyFingerprint));
  if (!status.Undecryptable.empty()) checks.push_back(UndecryptableCheck(status.Undecryptable.size()));
  if (auto plaintext = PlaintextCheck(site.EnvFile)) checks.push_back(std::move(*plaintext));
  return checks;
}

}  // namespace qv::setup
