/*
 * Creates the vault's first key, holding a lock on the key file's path throughout. It looks again
 * for a key made elsewhere, refuses if a key or sealed secrets exist, writes the file, reloads the
 * vault and reports what the reloaded vault says. The check has to precede the write, because a
 * replaced key could no longer open what it had sealed.
 */
#include "vault/keygen.h"

#include <fmt/format.h>

#include "platform/atomicfile/atomicfile.h"
#include "vault/service.h"

namespace qv::vault {
namespace {

Status CheckNothingToOrphan(const Context& ctx, const Service& service) {
  if (service.Configured()) {
    const KeyStatus status = service.Status(ctx);
    return Errorf(
        "{} (version {}, fingerprint {}, source {}) — generating another would orphan every secret sealed "
        "with it; rotate with `quorvantelisk-admin vault rewrap` instead",
        kErrKeyConfigured, status.KeyVersion, status.KeyFingerprint, status.KeySource);
  }
  // There are three outcomes: an empty store lets generation go on, stored secrets mean that their
  // key is lost, and any other failure leaves the question open. The last also refuses, since an
  // unreachable store may still hold secrets.
  const Status empty = service.ConfirmEmpty(ctx);
  if (empty.Is(kErrSecretsStored)) return kErrKeyMissing;
  if (!empty) return Errorf("{}: {}", kErrCannotConfirmEmpty, empty.error().Message());
  return {};
}

VaultKeygenResult Describe(const std::string& path, const KeyStatus& status) {
  // Success means that the reloaded vault has a key, not merely that the file was written. A key
  // that did not take effect is therefore a result with Success false and a warning, not an error.
  VaultKeygenResult result{.Success = status.Configured,
                           .Path = path,
                           .KeyVersion = status.KeyVersion,
                           .KeyFingerprint = status.KeyFingerprint,
                           .Configured = status.Configured,
                           .Applied = status.Configured};
  if (status.Configured) {
    result.Warning = fmt::format(
        "Keep a copy of {} somewhere safe: losing this key loses every secret sealed with it. A full backup "
        "carries the key unless made without it, so guard backups the same way.",
        path);
    result.Summary = fmt::format(
        "Secrets encryption key generated, written to {} and applied — key version {}, fingerprint {}. "
        "Secrets can now be stored in the vault. Show recovery key on /setup displays the key.",
        path, status.KeyVersion, status.KeyFingerprint);
  } else {
    result.Warning = fmt::format(
        "The key was written to {} but this process still reports no key — VAULT_ENCRYPTION_KEY is probably "
        "set (to a blank value) in the process environment, which outranks both the file and .env.",
        path);
    result.Summary = fmt::format("Key written to {}, but not in effect.", path);
  }
  return result;
}

}  // namespace

Result<VaultKeygenResult> GenerateVaultKey(const Context& ctx, db::Pool* pool, const logging::Logger& log) {
  const std::string path = DefaultKeyPath();
  VaultKeygenResult result;
  TRY(atomicfile::WithLock(ctx, path, [&]() -> Status {
    auto service = Active();
    // Another program may have made a key since this one last looked.
    if (!service->Configured() && !CurrentKeyText().Text.empty()) service = ReloadVault(ctx, pool, log);
    // Runs under the lock and after the reload above, so a program that lost the race sees the
    // winner's key and stops here instead of overwriting it.
    TRY(CheckNothingToOrphan(ctx, *service));

    if (const Status written = WriteKeyFile(path, GenerateKey()); !written) {
      return WriteHint(path, written.error());
    }
    // Filled in only after the write and the reload; an earlier return passes its error through
    // TRY, and the empty result is never handed out.
    result = Describe(path, ReloadVault(ctx, pool, log)->Status(ctx));
    return {};
  }));
  return result;
}

Error WriteHint(std::string_view path, const Error& cause) {
  return Errorf("cannot write {}: {}. Check the file's ownership and permissions.", path, cause);
}

}  // namespace qv::vault
