/*
 * Holds the SQL for server rows and for their attachment to repositories. Reads of servers share
 * one select list, and the Found overloads turn a missing row or a zero row count into
 * kErrNotFound. Creating and updating both go through WriteDefinition, which validates the input
 * and then binds it in a fixed order that the statements rely on. Updating and deleting also drop
 * the server's cached discovery. For a run, the enabled servers of a repository are joined with
 * their tools.
 */
#include <utility>

#include <fmt/core.h>

#include "base/scope_exit.h"
#include "base/text.h"
#include "mcp/mcpreg/discovery/cache.h"
#include "mcp/mcpreg/store/store.h"
#include "vault/safe_text.h"

// Ids from outside are compared as bigint, so that one too large for the column is merely not found.
namespace qv::mcpreg {
namespace {

// Limit on the stored error text, applied by vault::Excerpt.
constexpr size_t kMaxDiscoveryError = 500;

// `rest` becomes part of the SQL as it stands, so values must be passed as parameters and never be
// formatted into it.
std::string SelectServers(std::string_view rest) {
  return fmt::format("SELECT {} FROM mcp_servers {}", kServerColumns, rest);
}

// Only the absence of a row is translated; any other error reaches the caller as it is.
Result<Server> Found(Result<Server> server) {
  if (server.Is(db::kErrNoRows)) return kErrNotFound;
  return server;
}

// For statements that return no row: zero affected rows means that the id matched nothing.
Status Found(const Result<int64_t>& rows) {
  if (TRY(rows) == 0) return kErrNotFound;
  return {};
}

// Runs a statement whose first eleven parameters are the definition.
template <class... More>
Result<Server> WriteDefinition(const Context& ctx, db::Execer& db, std::string_view sql, Input input,
                               const More&... more) {
  // Validate rewrites `input`, which is why it is taken by value: what gets stored is the
  // normalised form.
  if (const Status valid = input.Validate(); !valid) return valid.error().WithKind(kErrInvalid);
  // The order here fixes the numbers $1 to $11 in both statements, and `more` continues at $12. An
  // absent Enabled is stored as true, on an update as well.
  return db.QueryOne<Server>(ctx, fmt::format("{} RETURNING {}", sql, kServerColumns), input.Name,
                             input.DisplayName, input.Preset, input.Transport, input.Command, input.Args,
                             input.URL, input.Headers, input.Env, input.Enabled.value_or(true), input.Vendors,
                             more...);
}

}  // namespace

Result<std::vector<Server>> ListServers(const Context& ctx, db::Execer& db) {
  return db.Query<Server>(ctx, SelectServers("ORDER BY name"));
}

Result<Server> GetServer(const Context& ctx, db::Execer& db, int64_t id) {
  return Found(db.QueryOne<Server>(ctx, SelectServers("WHERE id = $1::bigint"), id));
}

Result<Server> LockServer(const Context& ctx, db::Tx& tx, int64_t id) {
  return Found(tx.QueryOne<Server>(ctx, SelectServers("WHERE id = $1::bigint FOR UPDATE"), id));
}

Result<Server> CreateServer(const Context& ctx, db::Execer& db, Input input) {
  return WriteDefinition(ctx, db, R"(
      INSERT INTO mcp_servers
        (name, display_name, preset, transport, command, args, url, headers, env, enabled, vendors)
      VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11))",
                         std::move(input));
}

Result<Server> UpdateServer(const Context& ctx, db::Execer& db, int64_t id, Input input) {
  // True if the new launch differs from the row's. SET expressions read the old row, so the
  // comparison works although the same statement assigns these columns. IS DISTINCT FROM gives
  // true or false even where a column is null, and the parameter numbers must follow
  // WriteDefinition. Changing args from {} to {--verbose} resets review and discovery; a new
  // display_name alone does not.
  constexpr std::string_view kRelaunched =
      "(transport, command, args, url, headers, env) IS DISTINCT FROM "
      "($4::varchar, $5::text, $6::text[], $7::text, $8::jsonb, $9::jsonb)";
  const std::string sql = fmt::format(R"(
      UPDATE mcp_servers SET
        review_status = CASE WHEN {0} THEN 'pending' ELSE review_status END,
        held_tools = CASE WHEN {0} THEN '[]' ELSE held_tools END,
        last_discovery_at = CASE WHEN {0} THEN NULL ELSE last_discovery_at END,
        name = $1, display_name = $2, preset = $3, transport = $4, command = $5, args = $6, url = $7,
        headers = $8, env = $9, enabled = $10, vendors = $11, updated_at = NOW()
      WHERE id = $12::bigint)",
                                      kRelaunched);
  // Runs when the function returns, so after the statement, and on failure too. Dropping the cache
  // earlier would let a run refill it from the old definition.
  const ScopeExit forget([id] { InvalidateDiscovery(id); });
  return Found(WriteDefinition(ctx, db, sql, std::move(input), id));
}

// Touches neither the review state nor the cached discovery; ServersForRun filters on the flag
// when it reads.
Status SetEnabled(const Context& ctx, db::Execer& db, int64_t id, bool enabled) {
  return Found(db.Exec(ctx, "UPDATE mcp_servers SET enabled = $2, updated_at = NOW() WHERE id = $1::bigint",
                       id, enabled));
}

Status DeleteServer(const Context& ctx, db::Execer& db, int64_t id) {
  const ScopeExit forget([id] { InvalidateDiscovery(id); });
  return Found(db.Exec(ctx, "DELETE FROM mcp_servers WHERE id = $1::bigint", id));
}

void RecordDiscoveryError(const Context& ctx, db::Execer& db, int64_t id, std::string_view text) {
  // The time is set for a failure too, so Approve must look at the error as well as at the time.
  constexpr std::string_view kSql = R"(
      UPDATE mcp_servers SET last_discovery_at = NOW(), last_discovery_error = $2, updated_at = NOW()
      WHERE id = $1)";
  db.Exec(ctx, kSql, id, vault::Excerpt(text, kMaxDiscoveryError)).Ignore();
}

Result<std::vector<Server>> RepoServers(const Context& ctx, db::Execer& db, int64_t repo_id) {
  constexpr std::string_view kAttached =
      "WHERE id IN (SELECT server_id FROM repo_mcp_servers WHERE repo_id = $1::bigint) ORDER BY name";
  return db.Query<Server>(ctx, SelectServers(kAttached), repo_id);
}

Status SetRepoServers(const Context& ctx, db::Execer& db, int64_t repo_id,
                      const std::vector<int64_t>& server_ids) {
  db::Tx tx = TRY(db.Begin(ctx));
  // Within the transaction other readers still see the old attachments, so the repository never
  // appears without servers in between.
  TRY(tx.Exec(ctx, "DELETE FROM repo_mcp_servers WHERE repo_id = $1", repo_id));
  // Selecting from mcp_servers drops unknown ids and yields each server once: with {3, 3, 9} and
  // no server 9, only 3 is attached. The conflict clause covers a row that another transaction
  // adds meanwhile.
  TRY(tx.Exec(ctx, R"(
      INSERT INTO repo_mcp_servers (repo_id, server_id)
      SELECT $1, id FROM mcp_servers WHERE id = ANY($2::bigint[]) ON CONFLICT DO NOTHING)",
              repo_id, server_ids));
  return tx.Commit(ctx);
}

Result<std::vector<RunServer>> ServersForRun(const Context& ctx, db::Execer& db, int64_t repo_id) {
  std::vector<Server> servers = TRY(RepoServers(ctx, db, repo_id));
  // Done before WithTools, so that no tools are fetched for disabled servers.
  std::erase_if(servers, [](const Server& server) { return !server.Enabled; });
  return WithTools(ctx, db, std::move(servers));
}

}  // namespace qv::mcpreg
