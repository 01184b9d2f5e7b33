/*
 * Turns the state of the encryption key into setup checks, with remedies that name the command
 * line and the internal endpoints next to the pages. The key check comes first and is present in
 * every result. With a configured key, VaultChecks adds the recovery key check if there is a
 * database, and the checks for unopenable and plaintext secrets only if there are such secrets. An
 * absent entry therefore means that there was nothing to report or no way to ask.
 */
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/settings/store.h"
#include "setup/schema.h"
#include "setup/sections.h"

namespace qv::setup {
namespace {

// The three outcomes are tested from worst to mildest: secrets without their key are Missing, no
// key at all is a warning, and a key in use is Ok. Swapping the first two could send an operator
// who has to restore a key to generate a new one.
SetupCheck KeyCheck(const vault::KeyStatus& status) {
  const Topic topic{"vault_key", "Encryption key"};
  if (status.KeyMissing) {
    return topic.Missing(
        fmt::format("{} secret(s) are stored but their encryption key is missing", status.Secrets),
        "Restore the key on the Secrets page, or with `quorvantelisk-admin vault restore-key`. Here, that "
        "command, or the worker's `POST /internal/vault/restore-key`.",
        "/secrets");
  }
  if (!status.Configured) {
    return topic.Warn(
        "no encryption key — the secrets store is inert and every secret resolves from .env in plaintext",
        "Generate and apply the key. Nothing else in Secrets works until this exists, and it must be "
        "generated only once — a second key orphans everything sealed with the first. Here, make it with "
        "`quorvantelisk-admin vault secure` on the host, which also moves the plaintext secrets of .env into "
        "the store, or with `POST /internal/vault/keygen`.",
        "/secrets", "vault_keygen");
  }
  return topic.Ok(fmt::format("key v{} ({}), from {}, holding {} secret(s)", status.KeyVersion,
                              status.KeyFingerprint, status.KeySource, status.Secrets));
}

SetupCheck RecoveryKeyCheck(const Context& ctx, db::Pool& pool, std::string_view fingerprint) {
  const Topic topic{"vault_recovery", "Recovery key"};
  // Compared with the fingerprint of the key now in use, with surrounding blanks ignored because
  // the setting may be typed by hand. An unset setting reads as empty and leads to the warning.
  if (Trim(settings::GetString(ctx, &pool, "recovery_key_saved", "")) == fingerprint) {
    return topic.Ok(fmt::format("saved by the operator (key {})", fingerprint));
  }
  return topic.Warn(
      "the encryption key has not been saved anywhere else — losing this machine's key file loses every "
      "stored secret",
      "Show the recovery key on /setup, keep a copy somewhere safe (a password manager), and confirm. Here, "
      "`POST /internal/vault/recovery-key` shows it, and the setting `recovery_key_saved` holding the key's "
      "fingerprint confirms it: this warning stays until it does.",
      "/setup?force=1");
}

// Called only with a count above zero. It reports Missing, as these secrets are unreadable until
// the retired key is supplied.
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
  // With two listed names in .env, one blank and one filled, a single name is left and the message
  // starts with "1 secret(s)".
  std::erase_if(keys, [&](const std::string& key) { return IsBlank(FindOr(file, key)); });
  // No result at all, instead of an Ok, keeps the entry off the list once .env holds no more
  // secrets.
  if (keys.empty()) return std::nullopt;
  std::ranges::sort(keys);
  return Topic{"vault_import", "Plaintext secrets"}.Warn(
      fmt::format("{} secret(s) still sit in .env in plaintext ({})", keys.size(), Join(keys, ", ")),
      "Move them into the secrets store: the \"Move secrets to the vault\" button on /setup, or "
      "`quorvantelisk "
      "secure` on the host (creates the key if there is none), then restart. The Secrets editor's Import "
      "works too. Here, `quorvantelisk-admin vault secure` on the host moves them (it creates the key if "
      "there is none), then restart the worker; `POST /internal/vault/import-env` works too. Their "
      "lines in .env stay, empty; a script reads one with `quorvantelisk-admin vault get global/NAME "
      "--reveal` in the state folder, as scripts/start and quorvantelisk-mcp do.",
      "/secrets");
}

}  // namespace

Checks VaultChecks(const Context& ctx, const Installation& site) {
  const vault::KeyStatus status = site.Vault->Status(ctx);
  Checks checks = {KeyCheck(status)};
  if (!status.Configured) return checks;
  // The fingerprint is passed only after the Configured test above, so the comparison is made
  // against a real key.
  if (site.Pool != nullptr) checks.push_back(RecoveryKeyCheck(ctx, *site.Pool, status.KeyFingerprint));
  if (!status.Undecryptable.empty()) checks.push_back(UndecryptableCheck(status.Undecryptable.size()));
  if (auto plaintext = PlaintextCheck(site.EnvFile)) checks.push_back(std::move(*plaintext));
  return checks;
}

}  // namespace qv::setup
