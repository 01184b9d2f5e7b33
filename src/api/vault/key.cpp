/*
 * Handles the vault's encryption key over HTTP: status, generation, recovery, restoring, and the
 * wipe for a store whose key is lost. The handlers work on the active vault and turn its errors
 * into status codes. Restoring a key and wiping both end with a reload, so that the requests that
 * follow meet a vault in its new state.
 */
#include <string>
#include <string_view>

#include "api/vault/handlers.h"
#include "base/text.h"
#include "vault/keygen.h"

namespace qv::api::vault {
namespace {

using qv::vault::KeyStatus;
using qv::vault::ReloadVault;

// Compared exactly, case included.
constexpr std::string_view kWipeConfirmation = "DELETE ALL SECRETS";

struct RestoreBody {
  std::string Key;

  static void Fields(auto& self, auto&& field) { field("key", self.Key); }
};

struct WipeBody {
  std::string Confirm;

  static void Fields(auto& self, auto&& field) { field("confirm", self.Confirm); }
};

// 409 means that the state of the key forbids a new one: one is configured, or one is missing. 503
// means that the store could not be confirmed to be empty, so a later try may succeed.
int KeygenStatus(const Error& error) {
  if (error.Is(qv::vault::kErrKeyConfigured) || error.Is(qv::vault::kErrKeyMissing)) return 409;
  return error.Is(qv::vault::kErrCannotConfirmEmpty) ? 503 : 500;
}

// A key is refused with 409 when one is loaded or when there is nothing to check it against, and
// with 400 when the check fails.
int RestoreStatus(const Error& error) {
  if (error.Is(qv::vault::kErrKeyLoaded) || error.Is(qv::vault::kErrNothingToCheck)) return 409;
  return error.Is(qv::vault::kErrWrongKey) ? 400 : 500;
}

}  // namespace

Reply VaultStatus(const Request& request) { return WriteJSON(200, Active()->Status(request.Ctx)); }

Reply VaultKeygen(const Deps& deps, const Request& request) {
  const auto generated = qv::vault::GenerateVaultKey(request.Ctx, deps.Pool, deps.Log);
  if (!generated) return DetailErr(KeygenStatus(generated.error()), generated.error().Message());
  return WriteJSON(200, *generated);
}

Reply VaultRecoveryKey(const Request&) {
  // Sent with the refusal as well as with the key, so that no cache keeps either answer.
  const httpx::Headers no_store = {{"Cache-Control", "no-store"}};
  const qv::vault::KeyText key = qv::vault::CurrentKeyText();
  const auto service = Active();
  // Both must hold: there is a key text, and the active vault is configured.
  if (key.Text.empty() || !service->Configured()) {
    return WriteJSON(409, {{"detail", "no encryption key is configured"}}, no_store);
  }
  return WriteJSON(
      200, {{"key", key.Text}, {"fingerprint", service->GetKeyring().Fingerprint()}, {"source", key.Source}},
      no_store);
}

Reply VaultRestoreKey(const Deps& deps, const Request& request) {
  const auto body = TRY(OrDetail(BindJSON<RestoreBody>(request), 422, "invalid body: {}"));
  const Result<std::string> path = Active()->RestoreKey(request.Ctx, body.Key);
  if (!path) return DetailErr(RestoreStatus(path.error()), path.error().Message());
  // The status comes from the reloaded vault, so success tells whether the key took effect there,
  // not just that it was written to the path.
  const KeyStatus status = ReloadVault(request.Ctx, deps.Pool, deps.Log)->Status(request.Ctx);
  // The address of the database may have been among the secrets that could not be read at the start.
  return WriteJSON(200, {{"success", status.Configured},
                         {"path", *path},
                         {"key_fingerprint", status.KeyFingerprint},
                         {"undecryptable", status.Undecryptable},
                         {"restart_required", deps.Pool == nullptr}});
}

Reply VaultWipe(const Deps& deps, const Request& request) {
  if (TRY(httpapi::BindLenientJSON<WipeBody>(request)).Confirm != kWipeConfirmation) {
    return DetailErr(400, "confirm must be exactly {}", Quoted(kWipeConfirmation));
  }
  const auto service = Active();
  // Checked after the confirmation and before the deletion: a store whose key is at hand is
  // refused even with the right phrase.
  if (!service->Status(request.Ctx).KeyMissing) {
    return DetailErr(409, "wipe is only for a store whose key is missing");
  }
  const qv::vault::WipeReport wiped = service->Wipe(request.Ctx);
  // Some secrets may be gone by the time of the error, so the count is reported here too. The
  // vault is not reloaded in this case.
  if (wiped.Err) return WriteJSON(500, {{"detail", wiped.Err->Message()}, {"deleted", wiped.Deleted}});
  ReloadVault(request.Ctx, deps.Pool, deps.Log);
  return WriteJSON(200, {{"success", true}, {"deleted", wiped.Deleted}});
}

}  // namespace qv::api::vault
