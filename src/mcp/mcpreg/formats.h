#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/json.h"
#include "mcp/mcpreg/records.h"

// The registry's hashes and derived names. Stored approvals depend on the hashes, so they never change.
namespace qv::mcpreg {

// The part of a description that is stored and compared: its first 2000 characters.
std::string StoredDescription(std::string_view description);

// Independent of the order of keys. A missing schema hashes as "{}".
std::string SchemaHash(const json::Value& schema);

// "<schema hash>:<hash of the stored description>"
std::string ToolVersion(std::string_view schema_hash, std::string_view description);

// An `approved` version that is a bare schema hash says nothing about the description.
bool VersionChanged(std::string_view approved, const DiscoveredTool& tool);

// The ToolVersion of each tool by name.
StringMap<std::string> Versions(const std::vector<DiscoveredTool>& tools);

std::string ToolSetHash(const StringMap<std::string>& values);

// These cover names and schemas.
std::string HashOfDiscovered(const std::vector<DiscoveredTool>& tools);
std::string HashOfTools(const std::vector<Tool>& tools);
// This also covers descriptions.
std::string HeldHash(const std::vector<HeldTool>& tools);

bool IsServerName(std::string_view name);

// "QVK_MCP_<SERVER>_<KEY>". Different pairs can give the same name.
std::string SecretEnvName(std::string_view server, std::string_view key);

// "global/MCP_<SERVER>_<KEY>", where the worker keeps a secret that it stores for a server itself. A very
// long key makes it too long for the vault.
std::string SecretRef(std::string_view server, std::string_view key);

// "mcp__<server>__<tool>", as the agent programs spell it.
std::string FullToolName(std::string_view server, std::string_view tool);

// `text` with one "_" for each character that is neither an ASCII letter or digit nor in `also`.
std::string Underscored(std::string_view text, std::string_view also = {});

}  // namespace qv::mcpreg
