#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/chat/turn.h"
#include "base/json.h"
#include "base/result.h"

// An Ask turn with tools: Claude Code in a throw-away folder, with read-only built-in tools and the worker's
// own MCP tool server, its stream relayed as Ask events. It performs no write: the server's proposal tools
// post proposals that the operator decides on.
namespace qv::agent {

// The engine that the worker's start-up hands to the chat turn.
class Engine final : public chat::AssistantEngine {
 public:
  Result<std::string> RunAgent(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                               const chat::AssistantAgentRequest& request,
                               const chat::EmitFn& emit) const override;
};

// Runs one turn and returns the agent program's session to resume next.
Result<std::string> RunAssistantAgent(const Context& ctx, const chat::EmitFn& emit, db::Pool* pool,
                                      const chat::AssistantAgentRequest& request);

// The MCP server program: QUORVANTELISK_MCP_BIN, else beside the worker, else on PATH.
Result<std::string> MCPBinary();

// Writes the run folder's owner-only "mcp.json", which starts `server` as the MCP server "agent".
Result<std::string> WriteMCPConfig(std::string_view dir, std::string_view server, std::string_view session_id,
                                   std::optional<int64_t> repo_id);

// The tools the agent may use, and those it is refused, as the program takes them.
std::pair<std::string, std::string> AssistantToolLists();

// Installs the skills that the setting "assistant_skills" names into the run folder; returns how many.
int64_t InstallAssistantSkills(const Context& ctx, std::string_view dir, std::string_view vendor,
                               db::Pool* pool);

// The tool results of one "user" line of the program's output.
std::vector<json::Object> ToolResultEvents(const json::Value& line);
std::string FlattenToolResult(const json::Value& content);

}  // namespace qv::agent
