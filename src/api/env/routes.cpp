/*
 * Shows and saves the environment settings, tests a database connection and reloads the
 * configuration. A save checks all the keys, lets the setup code divide the values between vault
 * and file, writes the file, and attaches the vault again if its contents changed. The order
 * matters: the vault is changed before the file, so a failed write has to report what was already
 * stored.
 */
#include "api/env/routes.h"

#include <functional>
#include <string>
#include <vector>

#include "base/collections.h"
#include "base/text.h"
#include "platform/config/config.h"
#include "runner/rotation/key_renewal.h"
#include "setup/database_url.h"
#include "setup/db_probe.h"
#include "setup/env_save.h"
#include "setup/env_view.h"
#include "vault/service.h"

namespace qv::api::env {
namespace {

struct PutBody {
  envfile::Values Variables;

  static void Fields(auto& self, auto&& field) { field("variables", self.Variables); }
};

// This group refuses an unreadable body in plain text.
template <class Body>
Result<Body> BindBody(const Request& request) {
  Result<Body> body = BindJSON<Body>(request);
  if (body) return body;
  // Tested first, since the line below would turn an oversized body into 422.
  if (body.Is(httpapi::kErrRequestTooLarge)) {
    return httpapi::Refuse(httpapi::PlainError(413, body.error().Message()));
  }
  return httpapi::Refuse(httpapi::PlainError(422, "invalid body: " + body.error().Message()));
}

// The rewrite of the file would refuse these too, but only after the vault had been changed.
Status CheckKeys(const envfile::Values& variables) {
  for (const auto& [key, value] : variables) {
    if (!envfile::IsValidKey(key)) {
      return DetailErr(422, "invalid key {}: it must match [A-Z_][A-Z0-9_]*", Quoted(key));
    }
  }
  return {};
}

json::Object Answer(const envfile::Values& variables, const setup::EnvSaveResult& saved,
                    const std::string& env_path, bool vault_configured) {
  // Starts from all the requested keys and drops the failed ones: with A and B sent and B failed,
  // updated is [A] and success is false, still with status 200.
  std::vector<std::string> updated = Keys(variables);
  std::erase_if(updated, [&](const std::string& key) { return saved.Failed.contains(key); });
  auto answer = json::Object::Ordered({{"success", saved.Failed.empty()},
                                       {"updated", updated},
                                       {"env_path", env_path},
                                       {"shadowed_by_environment", setup::ShadowedByEnvironment(updated)},
                                       {"vault_configured", vault_configured},
                                       {"stored_in_vault", saved.StoredInVault},
                                       {"unchanged_in_vault", saved.UnchangedInVault},
                                       {"cleared_from_vault", saved.ClearedFromVault},
                                       {"kept_in_env_file", saved.KeptInEnvFile},
                                       {"blanked_from_env_file", saved.BlankedFromEnvFile},
                                       {"ignored_blank", saved.IgnoredBlank}});
  // Present only when something failed, so a client can test for the key itself.
  if (!saved.Failed.empty()) answer.Set("failed", saved.Failed);
  return answer;
}

Reply EnvGet(const Request& request) { return WriteJSON(200, setup::ViewEnv(request.Ctx)); }

Reply EnvPut(const Deps& deps, const Request& request) {
  envfile::Values variables = TRY(BindBody<PutBody>(request)).Variables;
  // Ahead of the save, so one bad key refuses the whole request before a value is stored.
  TRY(CheckKeys(variables));
  setup::FillDatabaseURLPassword(variables);

  const std::string env_path = config::EnvFilePath();
  const auto service = vault::Active();
  const setup::EnvSaveResult saved = setup::SaveEnvVariables(request.Ctx, *service, env_path, variables);
  // Skipped when the save left nothing for the file to change.
  if (!saved.FileUpdates.empty()) {
    // An old line left in the file would outrank what is now in the vault, so a client that leaves stops
    // nothing.
    if (const Status written = setup::WriteEnvFile(request.Ctx.Detached(), env_path, saved.FileUpdates);
        !written) {
      // The vault already holds its new values here, so the answer names them along with the
      // error.
      return WriteJSON(
          500, {{"detail", fmt::format("Cannot write {}: {}. Check the file's ownership and permissions.",
                                       env_path, written.error())},
                {"stored_in_vault", saved.StoredInVault}});
    }
  }
  // Blanking a value counts as well as storing one; a save that touched only the file leaves the
  // vault attached as it is.
  if (!saved.StoredInVault.empty() || !saved.ClearedFromVault.empty()) {
    vault::Attach(request.Ctx, deps.Pool, deps.Log);
  }
  // Receives only the names stored by this request, not the unchanged ones.
  runner::RenewRejectedKeys(request.Ctx, deps.Pool, deps.Log, saved.StoredInVault);
  return WriteJSON(200, Answer(variables, saved, env_path, service->Configured()));
}

Reply EnvApply(const Deps& deps, const Request& request) {
  // The reload comes first, and its failure returns before the vault is attached again.
  TRY(OrDetail(config::Load(), 500, "Failed to reload config: {}"));
  vault::Attach(request.Ctx, deps.Pool, deps.Log);
  // The listed settings are not taken up by this reload and need a restart of the worker; PG*
  // stands for the names with that prefix.
  return WriteJSON(200, {{"success", true},
                         {"reloaded", true},
                         {"restart_required",
                          json::Array{"DATABASE_URL", "PG*", "LISTEN_HOST", "WORKER_PORT", "WEB_PORT"}}});
}

Reply EnvTestDB(const Request& request) {
  const auto body = TRY(BindBody<setup::DBTestRequest>(request));
  return WriteJSON(200, setup::TestDatabase(request.Ctx, body));
}

}  // namespace

// Viewing is open, while saving, testing and applying ask for the strict access level.
void Register(Router& router, const Deps& deps) {
  router.Handle("GET /internal/env", Access::kOpen, EnvGet);
  router.Handle("PUT /internal/env", Access::kStrict, std::bind_front(EnvPut, deps));
  router.Handle("POST /internal/env/test-db", Access::kStrict, EnvTestDB);
  router.Handle("POST /internal/env/apply", Access::kStrict, std::bind_front(EnvApply, deps));
}

}  // namespace qv::api::env
