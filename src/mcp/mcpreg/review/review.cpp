/*
 * Turns a tool listing, an operator's approval or a policy edit into one transaction on the server
 * row and its tool rows. Each of these begins by locking the server row and only then reads its
 * tools, so the decision and the writes rest on the same state. A listing ends either in Accept,
 * which rewrites the tool rows and the snapshot, or in PutOnHold, which writes to the server row
 * alone. CommitChange finishes the work and drops the cached discovery, while a hold that repeats
 * the last one commits without it.
 */
#include "mcp/mcpreg/review/review.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "base/text.h"
#include "mcp/mcpreg/discovery/cache.h"
#include "mcp/mcpreg/formats.h"
#include "mcp/mcpreg/review/compare.h"
#include "mcp/mcpreg/store/store.h"

namespace qv::mcpreg {
namespace {

// Stored in approved_by when a listing was accepted without an operator.
constexpr std::string_view kAutomatic = "auto";
// A longer approver name is cut to this length, not refused.
constexpr size_t kMaxApprover = 64;

Error UnknownTool(std::string_view name) { return Errorf("{} {}", kErrUnknownTool, Quoted(name)); }

// The cache is dropped last, so that no run can refill it from the state before the change.
Status CommitChange(const Context& ctx, db::Tx& tx, int64_t id) {
  // The cache is dropped even if the commit reports failure, because a connection lost during a
  // commit leaves its outcome unknown.
  Status committed = tx.Commit(ctx);
  InvalidateDiscovery(id);
  return committed;
}

// Hash and snapshot are both built from `tools`, so they describe the same set. Emptying
// held_tools makes ReviewHash fall back to the stored rows.
Result<Server> MarkApproved(const Context& ctx, db::Tx& tx, int64_t id,
                            const std::vector<DiscoveredTool>& tools, std::string_view approver) {
  const std::string sql = fmt::format(R"(
      UPDATE mcp_servers SET review_status = 'approved', approved_tools_sha256 = $2, approved_tools = $3,
        approved_at = NOW(), approved_by = $4, held_tools = '[]', updated_at = NOW()
      WHERE id = $1 RETURNING {})",
                                      kServerColumns);
  return tx.QueryOne<Server>(ctx, sql, id, HashOfDiscovered(tools), Versions(tools),
                             Cap(approver, kMaxApprover));
}

// Leaves updated_at alone, so that finding the same hold again does not look like a change to the
// server.
Status MarkDiscovered(const Context& ctx, db::Tx& tx, int64_t id) {
  TRY(tx.Exec(
      ctx, "UPDATE mcp_servers SET last_discovery_at = NOW(), last_discovery_error = '' WHERE id = $1", id));
  return {};
}

// An empty listing can arrive here too: StoreTools then deletes all the server's tool rows and the
// approved snapshot becomes empty.
Status Accept(const Context& ctx, db::Tx& tx, const Server& server, const std::vector<DiscoveredTool>& live) {
  TRY(StoreTools(ctx, tx, live, server));
  TRY(MarkApproved(ctx, tx, server.ID, live, kAutomatic));
  TRY(MarkDiscovered(ctx, tx, server.ID));
  return CommitChange(ctx, tx, server.ID);
}

Status PutOnHold(const Context& ctx, db::Tx& tx, const Server& server, const std::vector<HeldTool>& held) {
  // Every run finds a held server's listing again, and must not empty the cache each time.
  if (server.ReviewStatus == ReviewStatus::kPending && HeldHash(server.HeldTools) == HeldHash(held)) {
    // A recorded error blocks Approve, so finding the same tools again has to clear it. Without an
    // error nothing is written at all.
    if (!server.LastDiscoveryError.empty()) TRY(MarkDiscovered(ctx, tx, server.ID));
    return tx.Commit(ctx);
  }
  // New held tools also change ReviewHash, so an approval that quotes an earlier listing is
  // refused.
  TRY(tx.Exec(
      ctx,
      "UPDATE mcp_servers SET review_status = 'pending', held_tools = $2, updated_at = NOW() WHERE id = $1",
      server.ID, held));
  TRY(MarkDiscovered(ctx, tx, server.ID));
  return CommitChange(ctx, tx, server.ID);
}

// Checks all names and values before writing, against the `tools` passed in, which must therefore
// be the rows as they are now. An empty map updates nothing.
Status SetPolicies(const Context& ctx, db::Tx& tx, int64_t id, const std::vector<Tool>& tools,
                   const StringMap<std::string>& policies) {
  for (const auto& [name, policy] : policies) {
    if (std::ranges::find(tools, name, &Tool::Name) == tools.end()) return UnknownTool(name);
    if (!ParsePolicy(policy)) {
      return Errorf("policy for {} must be allow or deny", Quoted(name)).WithKind(kErrInvalid);
    }
  }
  TRY(tx.Exec(ctx, R"(
      UPDATE mcp_server_tools SET policy = value, updated_at = NOW()
      FROM jsonb_each_text($2) WHERE server_id = $1 AND tool_name = key)",
              id, policies));
  return {};
}

}  // namespace

Result<DiscoveryResult> ApplyDiscovery(const Context& ctx, db::Execer& db, int64_t id,
                                       const std::vector<DiscoveredTool>& live) {
  db::Tx tx = TRY(db.Begin(ctx));
  const Server server = TRY(LockServer(ctx, tx, id));
  const std::vector<Tool> stored = TRY(ListTools(ctx, tx, id));

  // The diff is taken against the approved snapshot and is only reported. Whether the listing is
  // accepted depends on Escalate alone: a new read tool shows up in Added, yet does not cause a
  // hold.
  ToolDiff diff = Diff(server.ApprovedTools, live);
  DiscoveryResult result{.Tools = std::ssize(live),
                         .Added = std::move(diff.Added),
                         .Removed = std::move(diff.Removed),
                         .Changed = std::move(diff.Changed),
                         .Held = Escalate(stored, live, server).Names()};
  if (result.Held.empty()) {
    TRY(Accept(ctx, tx, server, live));
    result.Status = ReviewStatus::kApproved;
    result.Hash = HashOfDiscovered(live);
  } else {
    // Status is not assigned on this path and keeps its default, pending.
    const std::vector<HeldTool> held = HeldTools(stored, live, server);
    TRY(PutOnHold(ctx, tx, server, held));
    result.Hash = HeldHash(held);
  }
  return result;
}

// An accepted listing reports HashOfDiscovered, while this uses HashOfTools on the rows stored
// from it. The two must agree, or the reported hash could not be quoted in an approval.
std::string ReviewHash(const Server& server, const std::vector<Tool>& stored) {
  return server.HeldTools.empty() ? HashOfTools(stored) : HeldHash(server.HeldTools);
}

Result<Server> Approve(const Context& ctx, db::Execer& db, int64_t id, std::string_view hash,
                       const StringMap<std::string>& policies, std::string_view approver) {
  db::Tx tx = TRY(db.Begin(ctx));
  const Server server = TRY(LockServer(ctx, tx, id));
  // Both checks are needed: a failed discovery sets the time as well as the error, and a changed
  // launch resets the time to null.
  if (!server.LastDiscoveryAt || !server.LastDiscoveryError.empty()) return kErrNotDiscovered;
  std::vector<Tool> tools = TRY(ListTools(ctx, tx, id));
  if (Trim(hash) != ReviewHash(server, tools)) return kErrToolSetChanged;

  // The held tools become rows first, so that policies can name new tools and a dropped tool is
  // unknown. With rows get and old, and get, put and find held, a policy for put is accepted and
  // one for old fails, which undoes the new rows too.
  if (!server.HeldTools.empty()) {
    TRY(StoreTools(ctx, tx, AsDiscovered(server.HeldTools), server));
    tools = TRY(ListTools(ctx, tx, id));
  }
  TRY(SetPolicies(ctx, tx, id, tools, policies));
  Server approved = TRY(MarkApproved(ctx, tx, id, AsDiscovered(tools), approver));
  TRY(CommitChange(ctx, tx, id));
  return approved;
}

Result<Server> SetToolPolicy(const Context& ctx, db::Execer& db, int64_t id, std::string_view tool,
                             std::string_view policy) {
  const std::optional<Policy> wanted = ParsePolicy(policy);
  if (!wanted) return Error("policy must be allow or deny").WithKind(kErrInvalid);

  db::Tx tx = TRY(db.Begin(ctx));
  // The server first and then its tools, as a discovery takes them: the other order could deadlock with one.
  const Result<Server> locked = LockServer(ctx, tx, id);
  // A missing server is reported as an unknown tool; other errors pass through unchanged.
  if (!locked) return locked.Is(kErrNotFound) ? UnknownTool(tool) : locked.error();
  const std::optional<Policy> current = TRY(tx.QueryOptional<Policy>(
      ctx, "SELECT policy FROM mcp_server_tools WHERE server_id = $1 AND tool_name = $2", id, tool));
  if (!current) return UnknownTool(tool);

  // Setting the policy a tool already has writes nothing, so an approved server stays approved.
  if (current != wanted) {
    TRY(tx.Exec(
        ctx,
        "UPDATE mcp_server_tools SET policy = $3, updated_at = NOW() WHERE server_id = $1 AND tool_name = $2",
        id, tool, *wanted));
    // The approved snapshot is kept, so the next listing in which nothing escalates approves the
    // server again.
    TRY(tx.Exec(ctx, R"(
        UPDATE mcp_servers SET review_status = 'pending', updated_at = NOW()
        WHERE id = $1 AND review_status = 'approved')",
                id));
  }
  Server server = TRY(GetServer(ctx, tx, id));
  TRY(CommitChange(ctx, tx, id));
  return server;
}

}  // namespace qv::mcpreg
