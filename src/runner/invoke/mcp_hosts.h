#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "mcp/mcpreg/vendors/report.h"
#include "runner/invoke/invocation.h"

// The MCP servers that the user has configured in the agent programs themselves.
namespace qv::runner {

// Asks Codex, as the invocation would start it. The answer is reused for a minute while the program, the
// folder and both configuration files stay the same.
Result<std::vector<std::string>> CodexHostServers(const Context& ctx, const AgentInvocation& invocation);

// Sorted.
Result<std::vector<std::string>> AgyHostServers();

// Claude Code, Codex and Antigravity, in this order. A failure travels in HostErr.
std::vector<mcpreg::VendorProbe> ProbeMCPVendors(const Context& ctx);

}  // namespace qv::runner
