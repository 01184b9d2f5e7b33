#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/collections.h"
#include "base/json.h"
#include "mcp/mcpreg/records.h"

namespace qv::mcpreg {

inline constexpr std::string_view kEventToolCall = "mcp_tool_call";

// What a run was told about its tools.
struct RunTools {
  // By server and tool, for every server that was considered, mounted or not.
  StringMap<StringMap<ToolClass>> Classes;
  StringSet Denied;  // As FullToolName spells them.
};

// One call that an agent made to a tool.
struct Call {
  std::string Server;
  std::string Tool;
  std::string Class;  // Empty for a tool that the run did not know, which also counts as denied.
  bool IsError = false;
  bool Denied = false;
  int64_t ResultBytes = 0;
  std::string InputPreview;  // Redacted JSON, at most 400 characters.

  // For the event kEventToolCall.
  json::Object Payload() const;
};

// The calls to the run's servers in the JSON lines of Claude Code or Codex, in the order found. Lines that
// are stamped before `since`, and all that cannot be read, are passed over.
std::vector<Call> AuditCalls(const RunTools& tools, std::span<const std::string_view> lines,
                             std::optional<Time> since);

}  // namespace qv::mcpreg
