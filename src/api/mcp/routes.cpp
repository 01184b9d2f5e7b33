/*
 * Ties each route of the registry to its handler and access level, binding in front of the request
 * what the handler needs.
 */
#include "api/mcp/routes.h"

#include <functional>
#include <memory>

#include "api/mcp/handlers.h"

namespace qv::api::mcp {

void Register(Router& router, const Deps& deps) {
  // The lambda's references are used only during this call; bind_front stores its own copy of deps
  // in the handler, so later changes to the caller's deps do not reach it.
  const auto read = [&](std::string_view pattern, auto handler) {
    router.Handle(pattern, Access::kOpen, std::bind_front(handler, deps));
  };
  const auto change = [&](std::string_view pattern, auto handler, auto... more) {
    router.Handle(pattern, Access::kToken, std::bind_front(handler, deps, more...));
  };
  // Shared by the start and callback routes, whose handlers keep it alive. Each call of Register
  // makes a new one, which knows no sign-ins of another.
  const auto sign_ins = std::make_shared<mcpreg::SignIns>();

  read("GET /internal/mcp-servers", ServerList);
  change("POST /internal/mcp-servers", ServerCreate);
  change("POST /internal/mcp-servers/import", ServerImport);
  router.Handle("GET /internal/mcp-servers/client-config", Access::kOpen, ClientConfig);
  read("GET /internal/mcp-servers/vendors", VendorReports);
  // GET on /import ends up here as well, since that path is registered for POST only, and is
  // refused as an invalid id.
  read("GET /internal/mcp-servers/{id}", ServerGet);
  change("PUT /internal/mcp-servers/{id}", ServerUpdate);
  change("PATCH /internal/mcp-servers/{id}", ServerPatch);
  change("DELETE /internal/mcp-servers/{id}", ServerDelete);
  change("POST /internal/mcp-servers/{id}/discover", ServerDiscover);
  change("POST /internal/mcp-servers/{id}/approve", ServerApprove);
  change("PATCH /internal/mcp-servers/{id}/tools/{tool}", ServerToolPatch);
  change("POST /internal/mcp-servers/{id}/oauth/start", OAuthStart, sign_ins);
  change("POST /internal/mcp-servers/oauth/callback", OAuthCallback, sign_ins);
  read("GET /internal/repos/{id}/mcp-servers", RepoServersGet);
  change("PUT /internal/repos/{id}/mcp-servers", RepoServersPut);
}

}  // namespace qv::api::mcp
