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

transcript::PageOptions Options(int64_t max_events) {
  return {.MaxEvents = max_events, .Parse = [](const json::Value& line, size_t text, size_t tool) {
            return ParseGeminiLine(line, text, tool);
          }};
}

}  // namespace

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
  const json::Value ts = line["created_at"].IsString() ? line["created_at"] : json::Value("");
  const std::string& type = line["type"].String();
  const std::string& content = line["content"].String();
  const auto text_event = [&](std::string_view role, std::string_view text) {
    Event event = transcript::NewEvent("text", ts, false);
    event.Set("role", std::string(role));
    transcript::SetCleaned(event, transcript::CleanText(text, text_limit));
    events.push_back(std::move(event));
  };

  if (type == "CHECKPOINT") {
    Event notice = transcript::NewEvent("notice", ts, false);
    notice.Set("text", "Context checkpoint");
    events.push_back(std::move(notice));
  } else if (type == "USER_INPUT") {
    text_event("user", GeminiRequestText(content));
  } else if ((type == "GENERIC" || type == "TOOL_RESPONSE") && !content.empty()) {
    Event result = transcript::NewEvent("tool_result", ts, false);
    transcript::SetCleaned(result, transcript::CleanText(content, tool_limit));
    result.Set("lines", transcript::CountLines(content));
    events.push_back(std::move(result));
  } else if (type == "PLANNER_RESPONSE") {
    if (const json::Value& thinking = line["thinking"]; thinking.IsString() && !IsBlank(thinking.String())) {
      Event event = transcript::NewEvent("thinking", ts, false);
      transcript::SetCleaned(event, transcript::CleanText(thinking.String(), text_limit), false);
      events.push_back(std::move(event));
    }
    if (!content.empty()) text_event("assistant", content);
    for (const json::Value& call : line["tool_calls"].Items()) {
      if (!call.IsObject()) continue;
      Event event = transcript::NewEvent("tool_call", ts, false);
      event.Set("id", call["id"]);
      event.Set("name", Or(call["name"].String(), "tool"));
      const transcript::Cleaned summary =
          transcript::CleanText(codex::ToolSummary(call["args"]), transcript::kSummaryLimit);
      event.Set("summary", summary.Text);
      event.Set("redacted", summary.Redacted);
      events.push_back(std::move(event));
    }
  }
  if (const json::Value& usage = line["usage"]; usage.IsObject() && !usage.Members().empty()) {
    const json::Value& step = line["step_index"];
    events.push_back(Event{{"type", "usage"},
                           {"msg_id", step.IsString() && !step.String().empty() ? step : ts},
                           {"input_tokens", transcript::TokenCount(usage["input_tokens"])},
                           {"output_tokens", transcript::TokenCount(usage["output_tokens"])},
                           {"cache_read_tokens", transcript::TokenCount(usage["cache_read_tokens"])},
                           {"cache_write_tokens", transcript::TokenCount(usage["cache_write_tokens"])}});
  }
  return events;
}

json::Object TailGeminiSession(std::string_view session_id, int64_t since, int64_t max_events,
                               const logging::Logger& log) {
  if (!IsSessionID(session_id)) {
    return {{"events", json::Array()}, {"next_offset", 0}, {"size", 0}, {"exists", false}};
  }
  return transcript::Tail(GeminiTranscriptPath(session_id), since, Options(max_events), log);
}

json::Object EarlierGeminiSession(std::string_view session_id, int64_t before, int64_t max_events,
                                  const logging::Logger& log) {
  if (!IsSessionID(session_id)) return {{"events", json::Array()}, {"head_offset", 0}, {"exists", false}};
  return transcript::Before(GeminiTranscriptPath(session_id), before, Options(max_events), log);
}

Result<transcript::Event> ExpandGeminiSession(std::string_view session_id, int64_t offset, int64_t block) {
  if (!IsSessionID(session_id)) return SessionErr(400, "malformed session id");
  return transcript::Expand(GeminiTranscriptPath(session_id), offset, block, Options(0).Parse);
}

}  // namespace qv::sessions
