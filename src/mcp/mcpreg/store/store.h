#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "mcp/mcpreg/records.h"  // IWYU pragma: export
#include "platform/db/db.h"

// The registry's tables. What moves a server through review is in review/review.h.
namespace qv::mcpreg {

inline constexpr ErrorKind kErrNotFound{"mcp server not found"};

// The select list that a Server is read from.
inline constexpr std::string_view kServerColumns =
    "id, name, display_name, preset, transport, command, args, url, headers, env, enabled, review_status, "
    "approved_tools_sha256, approved_tools, approved_at, approved_by, last_discovery_at, "
    "last_discovery_error, created_at, updated_at, vendors, held_tools";

// Every list of servers or tools is in the order of their names.
Result<std::vector<Server>> ListServers(const Context& ctx, db::Execer& db);
Result<Server> GetServer(const Context& ctx, db::Execer& db, int64_t id);
// Also keeps others from changing the server until the transaction ends.
Result<Server> LockServer(const Context& ctx, db::Tx& tx, int64_t id);

// Both validate `input`. An update replaces the whole definition; one that changes how the server is started
// or reached sends it back to review.
Result<Server> CreateServer(const Context& ctx, db::Execer& db, Input input);
Result<Server> UpdateServer(const Context& ctx, db::Execer& db, int64_t id, Input input);

Status SetEnabled(const Context& ctx, db::Execer& db, int64_t id, bool enabled);
Status DeleteServer(const Context& ctx, db::Execer& db, int64_t id);

// Best effort. The text is redacted and cut, and the review state stays as it is.
void RecordDiscoveryError(const Context& ctx, db::Execer& db, int64_t id, std::string_view text);

Result<std::vector<Tool>> ListTools(const Context& ctx, db::Execer& db, int64_t server_id);

// Makes the server's tool rows those of `tools`. A tool that has a row keeps its class and its policy.
Status StoreTools(const Context& ctx, db::Tx& tx, const std::vector<DiscoveredTool>& tools,
                  const Server& server);

// Each server with its tools, in one query.
Result<std::vector<RunServer>> WithTools(const Context& ctx, db::Execer& db, std::vector<Server> servers);

// The servers attached to a repository, enabled or not.
Result<std::vector<Server>> RepoServers(const Context& ctx, db::Execer& db, int64_t repo_id);
// Replaces them all at once. Ids that name no server are dropped.
Status SetRepoServers(const Context& ctx, db::Execer& db, int64_t repo_id,
                      const std::vector<int64_t>& server_ids);
// The enabled ones, whatever their review state.
Result<std::vector<RunServer>> ServersForRun(const Context& ctx, db::Execer& db, int64_t repo_id);

}  // namespace qv::mcpreg
