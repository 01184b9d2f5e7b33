#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "base/result.h"
#include "mcp/mcpreg/records.h"
#include "platform/db/db.h"

// Moves a server between approved, pending and held. Each operation is one transaction.
namespace qv::mcpreg {

inline constexpr ErrorKind kErrNotDiscovered{"the server's tools have not been discovered yet"};
inline constexpr ErrorKind kErrToolSetChanged{
    "the tool set changed since it was reviewed — discover again and re-review"};
inline constexpr ErrorKind kErrUnknownTool{"unknown tool"};

// Approves a listing in which nothing escalates. Any other is held for review, while the approved snapshot
// and the tool rows stay as they were. A tool that an approved listing lacks is forgotten with its policy,
// and counts as new if it returns.
Result<DiscoveryResult> ApplyDiscovery(const Context& ctx, db::Execer& db, int64_t id,
                                       const std::vector<DiscoveredTool>& live);

// The hash that an approval has to quote: that of the held tools, else that of the stored ones.
std::string ReviewHash(const Server& server, const std::vector<Tool>& stored);

// The operator's approval of the tools that `hash` stands for, with a policy for any of them.
Result<Server> Approve(const Context& ctx, db::Execer& db, int64_t id, std::string_view hash,
                       const StringMap<std::string>& policies, std::string_view approver);

// A real change makes an approved server pending.
Result<Server> SetToolPolicy(const Context& ctx, db::Execer& db, int64_t id, std::string_view tool,
                             std::string_view policy);

}  // namespace qv::mcpreg
