/*
 * Binds the vault routes to their handlers and sets the access that each needs. Reading a secret's
 * value or the key, restoring a key and wiping ask for strict access; listing and changing secrets
 * ask for the token; status, rendered files and audit are open. Handlers bound without deps work
 * from the request and the active vault.
 */
#include "api/vault/routes.h"

#include <functional>

#include "api/vault/handlers.h"

namespace qv::api::vault {

void Register(Router& router, const Deps& deps) {
  router.Handle("GET /internal/vault/secrets", Access::kToken, VaultList);
  // The reference takes the rest of the path, because it holds a slash itself, as in env:prod/URL.
  router.Handle("GET /internal/vault/secrets/{ref...}", Access::kStrict, VaultGet);
  router.Handle("POST /internal/vault/reveal", Access::kStrict, VaultReveal);
  router.Handle("POST /internal/vault/secrets", Access::kToken, std::bind_front(VaultPut, deps));
  router.Handle("PATCH /internal/vault/secrets/{ref...}", Access::kToken, std::bind_front(VaultPatch, deps));
  router.Handle("DELETE /internal/vault/secrets/{ref...}", Access::kToken,
                std::bind_front(VaultDelete, deps));

  router.Handle("GET /internal/vault/status", Access::kOpen, VaultStatus);
  router.Handle("POST /internal/vault/keygen", Access::kToken, std::bind_front(VaultKeygen, deps));
  router.Handle("POST /internal/vault/recovery-key", Access::kStrict, VaultRecoveryKey);
  router.Handle("POST /internal/vault/restore-key", Access::kStrict, std::bind_front(VaultRestoreKey, deps));
  router.Handle("POST /internal/vault/wipe", Access::kStrict, std::bind_front(VaultWipe, deps));

  router.Handle("POST /internal/vault/import-env", Access::kToken, std::bind_front(VaultImportEnv, deps));
  // The one route with this access level.
  router.Handle("POST /internal/vault/render", Access::kLiveStrict, std::bind_front(VaultRender, deps));
  router.Handle("GET /internal/vault/rendered", Access::kOpen, VaultRenderedList);
  router.Handle("GET /internal/vault/audit", Access::kOpen, std::bind_front(VaultAudit, deps));
}

}  // namespace qv::api::vault
