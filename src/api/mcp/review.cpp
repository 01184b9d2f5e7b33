/*
 * Lets a caller discover a server's tools, approve them and set the policy of a single tool. The
 * handlers check the id, the pool and any body first, and TRY turns the first failed step into the
 * reply. The two that change the review leave the decision to the store and answer with the server
 * as it then stands.
 */
#include "mcp/mcpreg/review/review.h"

#include <string>

#include "api/mcp/discovery.h"
#include "api/mcp/handlers.h"
#include "api/mcp/wire.h"
#include "base/text.h"
#include "mcp/mcpreg/store/store.h"

namespace qv::api::mcp {
namespace {

struct ApproveBody {
  // Names the list of tools that the caller has seen; a hash that does not match is refused with
  // 409.
  std::string ToolsSHA256;
  StringMap<std::string> Policies;
  std::string ApprovedBy;

  static void Fields(auto& self, auto&& field) {
    field("tools_sha256", self.ToolsSHA256);
    field("policies", self.Policies);
    field("approved_by", self.ApprovedBy);
  }
};

struct PolicyBody {
  std::string Policy;

  static void Fields(auto& self, auto&& field) { field("policy", self.Policy); }
};

}  // namespace

Reply ServerDiscover(const Deps& deps, const Request& request) {
  const int64_t id = TRY(RequireID(request));
  db::Pool& pool = *TRY(deps.RequirePool());
  const mcpreg::Server server = TRY(OrStoreErr(mcpreg::GetServer(request.Ctx, pool, id)));
  const Discovery discovery = TRY(DiscoverNow(request.Ctx, pool, deps.Log, server, "discover"));
  // Discovery can fail in two ways: an error has already left through TRY, while a failure text
  // without a result becomes a 502 here.
  if (!discovery.Applied) return DetailErr(502, discovery.Failure);
  return WriteJSON(200, *discovery.Applied);
}

Reply ServerApprove(const Deps& deps, const Request& request) {
  const int64_t id = TRY(RequireID(request));
  db::Pool& pool = *TRY(deps.RequirePool());
  const ApproveBody body = TRY(RequireBody<ApproveBody>(request));
  // A blank hash is a malformed request, 400, and is told apart here from one that does not match.
  if (IsBlank(body.ToolsSHA256)) return DetailErr(400, "tools_sha256 is required");
  const mcpreg::Server server = TRY(OrStoreErr(
      mcpreg::Approve(request.Ctx, pool, id, body.ToolsSHA256, body.Policies, Trim(body.ApprovedBy))));
  return WriteJSON(200, View(request.Ctx, server));
}

Reply ServerToolPatch(const Deps& deps, const Request& request) {
  const int64_t id = TRY(RequireID(request));
  db::Pool& pool = *TRY(deps.RequirePool());
  const PolicyBody body = TRY(RequireBody<PolicyBody>(request));
  const mcpreg::Server server =
      TRY(OrStoreErr(mcpreg::SetToolPolicy(request.Ctx, pool, id, request.PathValue("tool"), body.Policy)));
  return WriteJSON(200, View(request.Ctx, server));
}

}  // namespace qv::api::mcp
