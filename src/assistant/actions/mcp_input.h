#pragma once

#include <cstdint>
#include <vector>

#include "assistant/actions/params.h"
#include "mcp/mcpreg/records.h"

// The parameters of a proposed MCP server, in whatever shape the agent chose, as the registry's record.
namespace qv::actions {

// The record, normalised and checked by the registry's own rules.
Result<mcpreg::Input> MCPServerInput(const Params& params);
// The repositories to attach the server to, in the given order.
Result<std::vector<int64_t>> MCPRepoIDs(const Params& params);
Status ValidateMCPServerAdd(const Params& params);

}  // namespace qv::actions
