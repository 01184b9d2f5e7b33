/*
 * Reads and replaces the tool rows of servers. StoreTools makes the rows match a listing in one
 * statement, keeping what was decided about tools that already have a row, while ListTools and
 * WithTools share one ordered query for reading. The order by server and tool name is what keeps
 * each server's tools sorted after WithTools has grouped them.
 */
#include <map>
#include <utility>

#include "mcp/mcpreg/formats.h"
#include "mcp/mcpreg/policy/policy.h"
#include "mcp/mcpreg/store/store.h"

namespace qv::mcpreg {
namespace {

Result<std::vector<Tool>> ToolsOf(const Context& ctx, db::Execer& db,
                                  const std::vector<int64_t>& server_ids) {
  return db.Query<Tool>(ctx, R"(
      SELECT server_id, tool_name, description, annotations, input_schema_sha256, class, policy
      FROM mcp_server_tools WHERE server_id = ANY($1::bigint[]) ORDER BY server_id, tool_name)",
                        server_ids);
}

}  // namespace

Result<std::vector<Tool>> ListTools(const Context& ctx, db::Execer& db, int64_t server_id) {
  return ToolsOf(ctx, db, {server_id});
}

Status StoreTools(const Context& ctx, db::Tx& tx, const std::vector<DiscoveredTool>& tools,
                  const Server& server) {
  // One statement may not write a row twice, so of a repeated name the last one counts, as in the hashes.
  StringMap<Tool> rows;
  for (const DiscoveredTool& tool : tools) {
    // The class and the starting policy computed here only take effect for a new row, since the
    // update on conflict below leaves out both columns.
    rows[tool.Name] = {server.ID,        tool.Name,         StoredDescription(tool.Description),
                       tool.Annotations, tool.SchemaSHA256, Classify(server.Preset, tool),
                       kStartingPolicy};
  }
  // `listed` returns the names of inserted and updated rows alike, and the delete removes the
  // others. With rows get and old and a listing of get and put, get is updated, put inserted and
  // old deleted. An empty listing deletes all the server's rows.
  TRY(tx.Exec(ctx, R"(
      WITH listed AS (
        INSERT INTO mcp_server_tools
          (server_id, tool_name, description, annotations, input_schema_sha256, class, policy)
        SELECT $1, key, value->>'description', value->'annotations', value->>'input_schema_sha256',
               value->>'class', value->>'policy'
        FROM jsonb_each($2)
        ON CONFLICT (server_id, tool_name) DO UPDATE SET
          description = EXCLUDED.description, annotations = EXCLUDED.annotations,
          input_schema_sha256 = EXCLUDED.input_schema_sha256, updated_at = NOW()
        RETURNING tool_name)
      DELETE FROM mcp_server_tools WHERE server_id = $1 AND tool_name NOT IN (SELECT tool_name FROM listed))",
              server.ID, rows));
  return {};
}

Result<std::vector<RunServer>> WithTools(const Context& ctx, db::Execer& db, std::vector<Server> servers) {
  std::vector<RunServer> joined;
  if (servers.empty()) return joined;
  std::vector<Tool> tools = TRY(ToolsOf(ctx, db, Transform(servers, &Server::ID)));
  std::map<int64_t, std::vector<Tool>> by_server;
  for (Tool& tool : tools) {
    std::vector<Tool>& own = by_server[tool.ServerID];
    own.push_back(std::move(tool));
  }
  for (Server& server : servers) {
    // A server without tools gets an empty list here. Each server may occur only once in
    // `servers`, because its tools are moved out.
    std::vector<Tool>& own = by_server[server.ID];
    joined.push_back({std::move(server), std::move(own)});
  }
  return joined;
}

}  // namespace qv::mcpreg
