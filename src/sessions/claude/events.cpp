#include <array>
#include <string>
#include <string_view>

#include "base/text.h"
#include "sessions/claude/claude.h"
#include "sessions/session.h"

namespace qv::sessions {
namespace {

using transcript::Event;
using transcript::Events;

constexpr std::array<std::string_view, 7> kSilent = {
    "file-history-snapshot", "atis-latch",       "last-prompt", "summary",
    "queued-command",        "compact-boundary", "attachment"};

bool Blank(const json::Value& value) { return !value.IsString() || IsBlank(value.String()); }

Event Notice(const json::Value& ts, bool sidechain, std::string text) {
  Event event = transcript::NewEvent("notice", ts, sidechain);
  event.Set("text", std::move(text));
  return event;
}

Event Text(std::string_view role, const json::Value& text, const json::Value& ts, bool sidechain,
           size_t limit) {
  Event event = transcript::NewEvent("text", ts, sidechain);
  event.Set("role", std::string(role));
  transcript::SetCleaned(event, transcript::Clean(text, limit));
  return event;
}

void AddContent(Events& events, std::string_view role, const json::Value& message, const json::Value& ts,
                bool sidechain, size_t text_limit, size_t tool_limit) {
  for (const json::Value& part : message["content"].Items()) {
    if (!part.IsObject()) continue;
    const std::string& type = part["type"].String();
    if (type == "text" && !Blank(part["text"])) {
      Event event = Text(role, part["text"], ts, sidechain, text_limit);
      event.Set("model", message["model"]);
      events.push_back(std::move(event));
    } else if (type == "thinking" && !Blank(part["thinking"])) {
      Event event = transcript::NewEvent("thinking", ts, sidechain);
      transcript::SetCleaned(event, transcript::Clean(part["thinking"], text_limit), false);
      events.push_back(std::move(event));
    } else if (type == "tool_use") {
      Event event = transcript::NewEvent("tool_call", ts, sidechain);
      event.Set("id", part["id"]);
      event.Set("name", Or(part["name"].String(), "tool"));
      const transcript::Cleaned summary =
          transcript::CleanText(transcript::ToolSummary(part["input"]), transcript::kSummaryLimit);
      event.Set("summary", summary.Text);
      event.Set("redacted", summary.Redacted);
      events.push_back(std::move(event));
    } else if (type == "tool_result") {
      const std::string full = transcript::ToolResultText(part["content"]);
      Event event = transcript::NewEvent("tool_result", ts, sidechain);
      event.Set("tool_use_id", part["tool_use_id"]);
      transcript::SetCleaned(event, transcript::CleanText(full, tool_limit));
      event.Set("lines", transcript::CountLines(full));
      event.Set("is_error", part["is_error"].AsBool().value_or(false));
      events.push_back(std::move(event));
    } else if (type == "image") {
      events.push_back(Notice(ts, sidechain, "[image]"));
    }
  }
}

}  // namespace

transcript::Events ParseClaudeLine(const json::Value& line, size_t text_limit, size_t tool_limit) {
  const std::string& type = line["type"].String();
  const json::Value& ts = line["timestamp"];
  const bool sidechain = line["isSidechain"].AsBool().value_or(false);
  Events events;
  for (std::string_view silent : kSilent) {
    if (type == silent) return events;
  }
  if (type == "ai-title") {
    if (const json::Value& title = line["aiTitle"]; title.IsString() && !title.String().empty()) {
      events.push_back(Notice(ts, sidechain, "title: " + SafeLabel(title.String(), std::string::npos)));
    }
  } else if (type == "mode" || type == "permission-mode") {
    const json::Value* value = line.Find("mode");
    if (value == nullptr || (value->IsString() && value->String().empty()))
      value = line.Find("permissionMode");
    if (value != nullptr && value->IsString() && !value->String().empty()) {
      events.push_back(
          Notice(ts, sidechain, (type == "mode" ? "mode: " : "permission mode: ") + value->String()));
    }
  } else if (type == "user" || type == "assistant") {
    const json::Value& message = line["message"];
    if (!message.IsObject()) return events;
    const json::Value& content = message["content"];
    if (content.IsString()) {
      if (!IsBlank(content.String())) events.push_back(Text(type, content, ts, sidechain, text_limit));
      return events;
    }
    AddContent(events, type, message, ts, sidechain, text_limit, tool_limit);
    if (const json::Value& usage = message["usage"]; usage.IsObject()) {
      Event event = transcript::NewEvent("usage", ts, sidechain);
      event.Set("msg_id", message["id"]);
      event.Set("model", message["model"]);
      event.Set("input_tokens", transcript::TokenCount(usage["input_tokens"]));
      event.Set("output_tokens", transcript::TokenCount(usage["output_tokens"]));
      event.Set("cache_read_tokens", transcript::TokenCount(usage["cache_read_input_tokens"]));
      event.Set("cache_write_tokens", transcript::TokenCount(usage["cache_creation_input_tokens"]));
      events.push_back(std::move(event));
    }
  }
  return events;
}

}  // namespace qv::sessions
