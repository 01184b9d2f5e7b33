#pragma once

#include "api/deps.h"

// The registry of outside MCP servers. Reads are open; every change needs the token.
namespace qv::api::mcp {

void Register(Router& router, const Deps& deps);

}  // namespace qv::api::mcp
