#include "setup/database_url.h"

#include <string>

#include "base/collections.h"
#include "base/text.h"
#include "base/url.h"
#include "os/env.h"
#include "platform/config/config.h"
#include "vault/service.h"

namespace qv::setup {
namespace {

constexpr char kKey[] = "DATABASE_URL";
constexpr char kRef[] = "global/DATABASE_URL";

bool StoreInFileTier(const Context& ctx, std::string_view url) {
  const auto service = vault::Active();
  // The desktop shell takes the URL from .env.
  if (!service->Configured() || !service->UsesFileTier() || os::Getenv("QUORVANTELISK_DESKTOP") == "1") {
    return false;
  }
  if (!service->CheckReplaceable(ctx, kRef)) return false;
  return service->GetStore()
      .Put(ctx, {.Ref = kRef,
                 .Value = std::string(url),
                 .Backend = std::string(vault::kBackendFile),
                 .CreatedBy = "setup"})
      .has_value();
}

}  // namespace

void FillDatabaseURLPassword(envfile::Values& variables) {
  Result<url::URL> address = url::Parse(Trim(FindOr(variables, kKey)));
  if (!address || !address->User || address->User->Name.empty() || address->User->Password) return;
  const std::string password = Or(Trim(FindOr(variables, "PGPASSWORD")), config::Get("PGPASSWORD"));
  if (password.empty()) return;
  address->User->Password = password;
  variables[kKey] = address->String();
}

Result<std::string_view> StoreDatabaseURL(const Context& ctx, std::string_view url) {
  const std::string env_path = config::EnvFilePath();
  if (!StoreInFileTier(ctx, url)) {
    TRY(envfile::WriteContext(ctx, env_path, {{kKey, std::string(url)}}));
    return ".env file";
  }
  // An old line would outrank the vault.
  if (const auto file = envfile::Parse(env_path); file && !IsBlank(FindOr(*file, kKey))) {
    TRY(envfile::WriteContext(ctx, env_path, {{kKey, ""}}));
  }
  return "secrets store (file)";
}

}  // namespace qv::setup
