#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// The events that a transcript shows: "text", "thinking", "tool_call", "tool_result", "notice" and "usage",
// each a map with its "type" and "ts". Every vendor's line parser makes them, and every text passes Clean.
namespace qv::sessions::transcript {

using Event = json::Object;
using Events = std::vector<Event>;

// Pages cut messages and reasoning, and tool results, to these many characters; expansion to the last.
inline constexpr size_t kTextLimit = 12'000;
inline constexpr size_t kToolResultLimit = 4'000;
inline constexpr size_t kExpandLimit = 2'000'000;
inline constexpr size_t kSummaryLimit = 200;

// Turns one parsed transcript line into its events, in order, with the two limits.
using LineParser = std::function<Events(const json::Value& line, size_t text_limit, size_t tool_limit)>;

struct Cleaned {
  std::string Text;
  bool Truncated = false;
  // The rules that hit, or null.
  json::Value Redacted;
};

// A value as a text (a string itself, anything else its JSON), redacted whole and then cut to `limit`
// characters; it counts as truncated when the redacted text is longer than the limit.
Cleaned Clean(const json::Value& value, size_t limit);
Cleaned CleanText(std::string_view text, size_t limit);

// The one-line summary of a tool call's input: the first telling string member, trimmed. Not yet cut.
std::string ToolSummary(const json::Value& input);

// The text of a tool result's content: strings, text parts and "[image]" marks joined by line feeds.
std::string ToolResultText(const json::Value& content);

// Line feeds plus one, or 0 for an empty text.
int64_t CountLines(std::string_view text);

// An event of `type` with the line's time stamp, and "sidechain" when the line belongs to a sub-agent.
Event NewEvent(std::string_view type, const json::Value& ts, bool sidechain);

// Sets "text", "truncated" and, unless `with_redacted` is false, "redacted".
void SetCleaned(Event& event, const Cleaned& cleaned, bool with_redacted = true);

// A JSON number as an integer, truncated; 0 for anything else.
int64_t TokenCount(const json::Value& value);

// The events that every program's transcript shows, built the one way. Each carries "type" and "ts", and
// "sidechain" when it is set.

// A message: "role", and "text", "truncated" and "redacted" from cleaning `text` with `limit`.
Event TextEvent(std::string_view role, std::string_view text, size_t limit, const json::Value& ts,
                bool sidechain = false);
// Reasoning: "text" and "truncated" from cleaning `text` with `limit`; no "redacted".
Event ThinkingEvent(std::string_view text, size_t limit, const json::Value& ts, bool sidechain = false);
// A tool call: "id", "name" ("tool" when empty), and "summary" and "redacted" from cleaning `summary` to
// its limit.
Event ToolCallEvent(const json::Value& id, std::string_view name, std::string_view summary,
                    const json::Value& ts, bool sidechain = false);
// A tool result: "text", "truncated" and "redacted" from cleaning `full` with `limit`, and "lines".
Event ToolResultEvent(std::string_view full, size_t limit, int64_t lines, const json::Value& ts,
                      bool sidechain = false);
// A notice of the reader's own: "text" as it stands.
Event NoticeEvent(std::string text, const json::Value& ts, bool sidechain = false);
// A notice in the agent's words: "text" and "redacted" from cleaning `text` with `limit`; no "truncated".
Event AgentNoticeEvent(std::string_view text, size_t limit, const json::Value& ts);

// Where a program's usage record keeps its four token counts.
struct TokenKeys {
  std::string_view Input;
  std::string_view Output;
  std::string_view CacheRead;
  std::string_view CacheWrite;
};
// A message's token counts: "msg_id", "input_tokens", "output_tokens", "cache_read_tokens" and
// "cache_write_tokens", each count read from `usage` under its key.
Event UsageEvent(const json::Value& msg_id, const json::Value& usage, const TokenKeys& keys,
                 const json::Value& ts, bool sidechain = false);

}  // namespace qv::sessions::transcript
