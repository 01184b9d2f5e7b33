#include <fmt/format.h>

#include "base/text.h"
#include "os/env.h"
#include "platform/config/config.h"
#include "platform/httpx/address.h"
#include "setup/sections.h"
#include "vault/file_store.h"

namespace qv::setup {
namespace {

// The dashboard's own rule, by which even "off" switches the sign-in on.
bool SwitchesLoginOn(std::string_view value) { return !IsOneOf(TrimLower(value), {"", "0", "false"}); }

bool LoginGateOn(const Context& ctx, const Installation& site) {
  constexpr std::string_view kKey = "ENABLE_LOGIN_PAGE";
  if (SwitchesLoginOn(os::Getenv(kKey)) || SwitchesLoginOn(FindOr(site.EnvFile, kKey))) return true;
  if (!site.Vault->Configured()) return false;

  // A copy in the database tier does not count.
  vault::FileStore file_tier(site.Vault->FilePath(), site.Vault->GetKeyring());
  const auto stored = file_tier.Get(ctx, fmt::format("global/{}", kKey), vault::Read::kQuiet);
  return stored && *stored && SwitchesLoginOn((*stored)->Value);
}

bool IsLocal(std::string_view host) {
  const auto address = httpx::IPAddr::Parse(Trim(host, "[]"));
  return host == "localhost" || (address && address->IsLoopback());
}

}  // namespace

Checks AccessChecks(const Context& ctx, const Installation& site) {
  const Topic topic{"dashboard_access", "Who can open the dashboard"};
  const std::string host = Or(config::ListenHostFrom(site.EnvFile, "WEB_HOST"), "127.0.0.1");
  const std::string listens = "listens on " + host;
  if (LoginGateOn(ctx, site)) return {topic.Ok(listens + " — sign-in is required (ENABLE_LOGIN_PAGE=true)")};
  if (IsLocal(host)) return {topic.Ok(listens + " — reachable from this machine only, sign-in off")};
  return {topic.Warn(
      listens + " (LISTEN_HOST) with sign-in off (ENABLE_LOGIN_PAGE=false) — anyone who can reach this "
                "port controls Quorvantelisk",
      "Turn on sign-in, or limit the dashboard to this machine (LISTEN_HOST=127.0.0.1). Leave it "
      "as it is only on a network you trust.",
      "/setup")};
}

}  // namespace qv::setup
