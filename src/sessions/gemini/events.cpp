/*
 * Parses the lines of a Gemini transcript into events and serves them in pages. A line's type
 * decides which events it gives, and a planner response can give several: thinking, text, then
 * tool calls. Usage is looked for separately and comes last. The page functions look up the file
 * by session id and pass it with the parser to the shared paging code.
 */
#include <string>
#include <utility>

#include "base/text.h"
#include "sessions/codex/codex.h"
#include "sessions/gemini/gemini.h"
#include "sessions/transcript/paging.h"

namespace qv::sessions {
namespace {

using transcript::Event;
using transcript::Events;

transcript::PageOptions GeminiPageOptions(int64_t max_events) {
  return {.MaxEvents = max_events, .Parse = ParseGeminiLine};
}

}  // namespace

// Gives the trimmed text between the first opening and the first closing tag, leaving out what
// surrounds them. If either is missing or they stand in the wrong order, the whole trimmed content
// is used.
std::string GeminiRequestText(std::string_view content) {
  constexpr std::string_view kOpen = "<USER_REQUEST>";
  std::string_view text = Trim(content);
  const size_t open = text.find(kOpen);
  const size_t close = text.find("</USER_REQUEST>");
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    text = Trim(text.substr(open + kOpen.size(), close - open - kOpen.size()));
  }
  return std::string(text);
}

transcript::Events ParseGeminiLine(const json::Value& line, size_t text_limit, size_t tool_limit) {
  Events events;
  // A missing time becomes an empty text, not null.
  const json::Value ts = line["created_at"].IsString() ? line["created_at"] : json::Value("");
  const std::string& type = line["type"].String();
  const std::string& content = line["content"].String();

  if (type == "CHECKPOINT") {
    events.push_back(transcript::NoticeEvent("Context checkpoint", ts));
  } else if (type == "USER_INPUT") {
    events.push_back(transcript::TextEvent("user", GeminiRequestText(content), text_limit, ts));
  } else if ((type == "GENERIC" || type == "TOOL_RESPONSE") && !content.empty()) {
    events.push_back(transcript::ToolResultEvent(content, tool_limit, transcript::CountLines(content), ts));
  } else if (type == "PLANNER_RESPONSE") {
    if (const json::Value& thinking = line["thinking"]; thinking.IsString() && !IsBlank(thinking.String())) {
      events.push_back(transcript::ThinkingEvent(thinking.String(), text_limit, ts));
    }
    if (!content.empty()) events.push_back(transcript::TextEvent("assistant", content, text_limit, ts));
    for (const json::Value& call : line["tool_calls"].Items()) {
      if (!call.IsObject()) continue;
      events.push_back(
          transcript::ToolCallEvent(call["id"], call["name"].String(), codex::ToolSummary(call["args"]), ts));
    }
  }
  // This stands outside the chain above, so a line of an unknown type can still count usage.
  if (const json::Value& usage = line["usage"]; usage.IsObject() && !usage.Members().empty()) {
    const json::Value& step = line["step_index"];
    // The step index identifies the count when it is a non-empty text; otherwise the time does.
    Event counted = transcript::UsageEvent(
        step.IsString() && !step.String().empty() ? step : ts, usage,
        {"input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens"}, ts);
    // Antigravity's step counts carry no time of their own.
    counted.Erase("ts");
    events.push_back(std::move(counted));
  }
  return events;
}

json::Object TailGeminiSession(std::string_view session_id, int64_t since, int64_t max_events,
                               const logging::Logger& log) {
  // A malformed id never reaches the path lookup; it gives an empty path, which is left to the
  // paging code.
  const std::string file = IsSessionID(session_id) ? GeminiTranscriptPath(session_id) : std::string();
  return transcript::Tail(file, since, GeminiPageOptions(max_events), log);
}

json::Object EarlierGeminiSession(std::string_view session_id, int64_t before, int64_t max_events,
                                  const logging::Logger& log) {
  const std::string file = IsSessionID(session_id) ? GeminiTranscriptPath(session_id) : std::string();
  return transcript::Before(file, before, GeminiPageOptions(max_events), log);
}

Result<transcript::Event> ExpandGeminiSession(std::string_view session_id, int64_t offset, int64_t block) {
  // Here a malformed id is an error of its own, 400.
  if (!IsSessionID(session_id)) return SessionErr(400, "malformed session id");
  return transcript::Expand(GeminiTranscriptPath(session_id), offset, block, GeminiPageOptions(0).Parse);
}

}  // namespace qv::sessions
