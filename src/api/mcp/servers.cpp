/*
 * Answers the requests about MCP servers: their records, the servers attached to a repository and
 * the state of the vendors. A handler takes what it needs from the path and the body, gets the
 * database pool, calls the mcpreg store and passes its failures through OrStoreErr, which picks
 * the status. Servers leave through View, which asks the vault about their references. ServerList
 * and RepoServersGet answer 200 with an unavailable status when there is no pool, while the
 * handlers that write return the error of RequirePool.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/mcp/handlers.h"
#include "api/mcp/secrets.h"
#include "api/mcp/wire.h"
#include "base/text.h"
#include "mcp/mcpreg/policy/presets.h"
#include "mcp/mcpreg/review/compare.h"
#include "mcp/mcpreg/review/review.h"
#include "mcp/mcpreg/store/store.h"
#include "mcp/mcpreg/vendors/report.h"
#include "platform/config/config.h"

namespace qv::api::mcp {
namespace {

using mcpreg::Server;

// Covers the database read and also the vault lookups of Views, since both run on the same limited
// context.
constexpr Duration kListLimit = 10s;
// Shared by the listing, the tools, the vault lookups and the vendor probes of one report, so a
// slow step leaves less time for those after it.
constexpr Duration kReportLimit = 30s;

struct SwitchBody {
  // Optional so that ServerPatch can tell a body without a value from one that sends false.
  std::optional<bool> Enabled;

  static void Fields(auto& self, auto&& field) { field("enabled", self.Enabled); }
};

struct AttachBody {
  std::vector<int64_t> ServerIDs;

  static void Fields(auto& self, auto&& field) { field("server_ids", self.ServerIDs); }
};

Reply Unavailable() {
  // The status is 200, so a client has to read retrieval_status to tell this from an empty list.
  return WriteJSON(
      200, {{"retrieval_status", "unavailable"},
            {"detail", "the MCP server registry needs the database, which is not reachable right now"}});
}

std::vector<json::Object> Views(const Context& ctx, const std::vector<Server>& servers) {
  return Transform(servers, [&](const Server& server) { return View(ctx, server); });
}

// Of the held tools if there are any, else of the stored ones.
mcpreg::ToolDiff DiffToApproved(const Server& server, const std::vector<mcpreg::Tool>& stored) {
  if (server.HeldTools.empty()) return mcpreg::Diff(server.ApprovedTools, mcpreg::AsDiscovered(stored));
  const std::vector<mcpreg::DiscoveredTool> held = mcpreg::AsDiscovered(server.HeldTools);
  mcpreg::ToolDiff diff = mcpreg::Diff(server.ApprovedTools, held);
  // Replaces the changed entries alone, by those that Escalate finds between the stored and the
  // held tools; the rest of the diff stays measured against the approved tools.
  diff.Changed = mcpreg::Escalate(stored, held, server).Changed;
  return diff;
}

std::vector<std::string> MissingSecrets(const Context& ctx, const Server& server) {
  std::vector<std::string> missing;
  for (const auto* refs : {&server.Headers, &server.Env}) {
    for (const auto& [name, ref] : *refs) {
      // A failed lookup counts as missing too, so a vault that cannot be read shows up as an issue
      // in the report instead of ending it.
      if (!HasSecret(ctx, ref).value_or(false)) missing.push_back(ref);
    }
  }
  // The references come from two maps, so sorting gives the issue text one order whatever map a
  // reference was in.
  std::ranges::sort(missing);
  return missing;
}

}  // namespace

Reply ServerList(const Deps& deps, const Request& request) {
  if (deps.Pool == nullptr) return Unavailable();
  const CancelScope ctx = request.Ctx.WithTimeout(kListLimit);
  const Result<std::vector<Server>> servers = mcpreg::ListServers(ctx, *deps.Pool);
  if (!servers) return Unavailable();
  return WriteJSON(200, {{"retrieval_status", "ok"},
                         {"servers", Views(ctx, *servers)},
                         {"presets", mcpreg::Presets()},
                         {"writable_enabled", config::MCPWriteToolsEnabled()}});
}

Reply ServerCreate(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(deps.RequirePool());
  mcpreg::Input input = TRY(RequireBody<mcpreg::Input>(request));
  const Server server = TRY(OrStoreErr(mcpreg::CreateServer(request.Ctx, pool, std::move(input))));
  return WriteJSON(201, View(request.Ctx, server));
}

Reply ServerGet(const Deps& deps, const Request& request) {
  const int64_t id = TRY(RequireID(request));
  db::Pool& pool = *TRY(deps.RequirePool());
  const Server server = TRY(OrStoreErr(mcpreg::GetServer(request.Ctx, pool, id)));
  const std::vector<mcpreg::Tool> tools = TRY(OrStoreErr(mcpreg::ListTools(request.Ctx, pool, id)));

  // The hash is taken over the same server and stored tools that this answer carries, so it
  // belongs to what the client is shown.
  json::Object answer{{"server", View(request.Ctx, server)},
                      {"tools", tools},
                      {"tools_sha256", mcpreg::ReviewHash(server, tools)},
                      {"writable_enabled", config::MCPWriteToolsEnabled()}};
  // Looks at the held tools alone, whereas the held of View also asks for a pending review;
  // held_tools can therefore stand beside a server whose held is false.
  const bool held = !server.HeldTools.empty();
  if (held) answer.Set("held_tools", server.HeldTools);
  // With neither held nor approved tools there is nothing to compare, and the key is left out.
  if (held || !server.ApprovedTools.empty()) answer.Set("diff", DiffToApproved(server, tools));
  return WriteJSON(200, answer);
}

Reply ServerUpdate(const Deps& deps, const Request& request) {
  const int64_t id = TRY(RequireID(request));
  db::Pool& pool = *TRY(deps.RequirePool());
  mcpreg::Input input = TRY(RequireBody<mcpreg::Input>(request));
  const Server server = TRY(OrStoreErr(mcpreg::UpdateServer(request.Ctx, pool, id, std::move(input))));
  return WriteJSON(200, View(request.Ctx, server));
}

Reply ServerPatch(const Deps& deps, const Request& request) {
  const int64_t id = TRY(RequireID(request));
  db::Pool& pool = *TRY(deps.RequirePool());
  const SwitchBody body = TRY(RequireBody<SwitchBody>(request));
  if (!body.Enabled) return DetailErr(400, "enabled is required");
  TRY(OrStoreErr(mcpreg::SetEnabled(request.Ctx, pool, id, *body.Enabled)));
  // Read again so that the answer shows the row as it is after the switch.
  const Server server = TRY(OrStoreErr(mcpreg::GetServer(request.Ctx, pool, id)));
  return WriteJSON(200, View(request.Ctx, server));
}

Reply ServerDelete(const Deps& deps, const Request& request) {
  const int64_t id = TRY(RequireID(request));
  db::Pool& pool = *TRY(deps.RequirePool());
  TRY(OrStoreErr(mcpreg::DeleteServer(request.Ctx, pool, id)));
  return WriteJSON(200, json::Object{{"ok", true}});
}

Reply RepoServersGet(const Deps& deps, const Request& request) {
  const int64_t repo_id = TRY(RequireID(request));
  if (deps.Pool == nullptr) return Unavailable();
  const std::vector<Server> servers = TRY(OrStoreErr(mcpreg::RepoServers(request.Ctx, *deps.Pool, repo_id)));
  return WriteJSON(200, {{"retrieval_status", "ok"},
                         {"repo_id", repo_id},
                         {"servers", Views(request.Ctx, servers)},
                         {"server_ids", Transform(servers, &Server::ID)}});
}

Reply RepoServersPut(const Deps& deps, const Request& request) {
  const int64_t repo_id = TRY(RequireID(request));
  db::Pool& pool = *TRY(deps.RequirePool());
  const AttachBody body = TRY(RequireBody<AttachBody>(request));
  const auto exists =
      pool.QueryOne<bool>(request.Ctx, "SELECT EXISTS (SELECT FROM repos WHERE id = $1)", repo_id);
  if (!exists.value_or(false)) return DetailErr(404, "Repository not found");
  TRY(OrStoreErr(mcpreg::SetRepoServers(request.Ctx, pool, repo_id, body.ServerIDs)));
  // Reads the attachments back, so the answer has the shape of the GET and shows what was stored.
  return RepoServersGet(deps, request);
}

Reply VendorReports(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(deps.RequirePool());
  const CancelScope ctx = request.Ctx.WithTimeout(kReportLimit);
  Result<std::vector<Server>> listed = mcpreg::ListServers(ctx, pool);
  if (!listed) return Unavailable();
  const std::vector<mcpreg::RunServer> servers =
      TRY(OrStoreErr(mcpreg::WithTools(ctx, pool, std::move(*listed))));
  StringMap<std::vector<std::string>> missing;
  // Looked up once per server and before the probes, then reused for each vendor; the key is the
  // name because the vendor entries refer to servers by it.
  for (const mcpreg::RunServer& run : servers) missing[run.Server.Name] = MissingSecrets(ctx, run.Server);

  const bool writable = config::MCPWriteToolsEnabled();
  std::vector<mcpreg::VendorReport> reports;
  for (const mcpreg::VendorProbe& probe : deps.ProbeMCPVendors(ctx)) {
    reports.push_back(mcpreg::VendorStatus(servers, writable, probe));
    // Taken by reference from the report already in the list, so that the issues added here reach
    // the answer.
    for (mcpreg::VendorServer& entry : reports.back().Servers) {
      // A name that is not in the map gets an empty list and so no issue. With the references a
      // and b missing, the issue ends in "a, b".
      const std::vector<std::string>& refs = missing[entry.Server];
      if (!refs.empty()) entry.Issues.push_back("secret not set in the secrets store: " + Join(refs, ", "));
    }
  }
  return WriteJSON(200, {{"retrieval_status", "ok"}, {"writable_enabled", writable}, {"vendors", reports}});
}

}  // namespace qv::api::mcp
