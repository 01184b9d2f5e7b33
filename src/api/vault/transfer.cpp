/*
 * Moves secrets between the vault and env files, and lists what was rendered and what the audit
 * log holds. Import writes through the active service, then attaches and renews keys in the same
 * order as a single stored secret. Rendering works from the database pool and sorts its failures
 * into three answers. The two listings change nothing.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "api/vault/handlers.h"
#include "runner/rotation/key_renewal.h"
#include "setup/env_import.h"
#include "vault/audit.h"
#include "vault/render.h"

namespace qv::api::vault {

Reply VaultImportEnv(const Deps& deps, const Request& request) {
  const auto body = TRY(BindOptions<qv::setup::ImportRequest>(request));
  const auto service = Active();
  // Comes before ImportEnv so that nothing is attempted without a key.
  if (!service->Configured()) {
    return DetailErr(400, "The vault has no encryption key — nothing can be imported yet.");
  }
  const qv::setup::ImportResult result = TRY(qv::setup::ImportEnv(request.Ctx, *service, body));
  qv::vault::Attach(request.Ctx, deps.Pool, deps.Log);
  // Copies the imported names into the string vector that the renewal takes; the result itself is
  // still needed for the answer.
  const std::vector<std::string> imported(result.Imported.begin(), result.Imported.end());
  runner::RenewRejectedKeys(request.Ctx, deps.Pool, deps.Log, imported, runner::StoredValue::kFromEnvFile);
  return WriteJSON(200, result);
}

Reply VaultRender(const Deps& deps, const Request& request) {
  const auto body = TRY(BindOptions<qv::vault::RenderRequest>(request));
  const auto rendering = qv::vault::RenderEnv(request.Ctx, deps.Pool, body);
  if (rendering) return WriteJSON(200, *rendering);
  const Error& error = rendering.error();
  // An error that carries the list of unrenderable secrets gets its own 422, so the caller sees
  // which ones stood in the way. Tested first, because the return below keeps only the message.
  if (const auto* secrets = error.As<std::vector<qv::vault::Unrenderable>>()) {
    return WriteJSON(422, {{"error", error.Message()}, {"unrenderable", *secrets}});
  }
  return DetailErr(error.Is(qv::vault::kErrRenderRefused) ? 400 : 500, error.Message());
}

Reply VaultRenderedList(const Request&) { return WriteJSON(200, qv::vault::ListRendered()); }

Reply VaultAudit(const Deps& deps, const Request& request) {
  // Without a database the log reads as empty instead of failing, and the return also guards the
  // dereference of the pool below.
  if (deps.Pool == nullptr) return WriteJSON(200, {{"entries", json::Array()}});
  const int64_t limit = request.QueryInt("limit").value_or(qv::vault::kDefaultAuditLimit);
  const auto entries = TRY(qv::vault::ListAudit(request.Ctx, *deps.Pool, request.Query("ref"), limit));
  return WriteJSON(200, {{"entries", entries}, {"count", entries.size()}});
}

}  // namespace qv::api::vault
