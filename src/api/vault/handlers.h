#pragma once

#include "api/deps.h"
#include "vault/service.h"

namespace qv::api::vault {

using qv::vault::Active;

// For a body whose every field is optional: one that is no JSON counts as empty. A field of the wrong type
// is refused, since dropping it would widen what the request selects.
template <class Body>
Result<Body> BindOptions(const Request& request) {
  Result<Body> body = BindJSON<Body>(request);
  if (body.Is(json::kErrWrongType)) return DetailErr(422, "invalid body: {}", body.error());
  // A body cut short by its limit may have narrowed what it asks for, so it is refused too.
  if (body.Is(httpapi::kErrRequestTooLarge)) return OrDetail(std::move(body), 413);
  return std::move(body).value_or(Body());
}

Reply VaultList(const Request& request);
Reply VaultGet(const Request& request);
Reply VaultReveal(const Request& request);
Reply VaultPut(const Deps& deps, const Request& request);
Reply VaultPatch(const Deps& deps, const Request& request);
Reply VaultDelete(const Deps& deps, const Request& request);

Reply VaultStatus(const Request& request);
Reply VaultKeygen(const Deps& deps, const Request& request);
Reply VaultRecoveryKey(const Request& request);
Reply VaultRestoreKey(const Deps& deps, const Request& request);
Reply VaultWipe(const Deps& deps, const Request& request);

Reply VaultImportEnv(const Deps& deps, const Request& request);
Reply VaultRender(const Deps& deps, const Request& request);
Reply VaultRenderedList(const Request& request);
Reply VaultAudit(const Deps& deps, const Request& request);

}  // namespace qv::api::vault
