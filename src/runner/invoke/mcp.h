#pragma once

#include <span>
#include <string>
#include <string_view>

#include "backends/vendors/result.h"
#include "base/result.h"
#include "mcp/mcpreg/mount/mount.h"
#include "runner/invoke/call.h"

// The MCP servers of one agent process.
namespace qv::runner {

// Makes the mount and publishes its events. Pi gets no server, whatever was asked.
Result<mcpreg::Mount> PrepareMCP(const AgentCall& call);

// Publishes an event for each call that the agent has made to a tool of the mount since `started`.
void AuditMCP(const AgentCall& call, const vendors::AgentResult& result, Time started);

// A comma-separated list of tools with `extra` added.
std::string JoinTools(std::string_view base, std::span<const std::string> extra);

}  // namespace qv::runner
