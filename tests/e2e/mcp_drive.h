#pragma once

#include <vector>

#include "base/json.h"

// quorvantelisk-mcp driven by the official MCP client of tests/peers.
namespace qv::test {

// Runs the client with the scenario and returns what it saw.
json::Value DriveMcp(json::Object scenario);

// The text of each call's one content, read as JSON, and whether every call was a plain tool result.
std::vector<json::Value> Results(const json::Value& seen);

}  // namespace qv::test
