/*
 * Turns one decoded transcript line into a list of display events, keeping no state between calls.
 * The line's type picks the branch: titles and modes become notices, while user and assistant
 * messages are split into one event per usable content part, followed by their usage. Input of an
 * unexpected shape gives fewer events or none, never an error.
 */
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

// Anything but a string counts as blank, so a missing or numeric text makes no event.
bool Blank(const json::Value& value) { return !value.IsString() || IsBlank(value.String()); }

// Appends events in the order of the parts and skips parts of other types. The role is the line's
// type, not the role written inside the message.
void AddContent(Events& events, std::string_view role, const json::Value& message, const json::Value& ts,
                bool sidechain, size_t text_limit, size_t tool_limit) {
  for (const json::Value& part : message["content"].Items()) {
    if (!part.IsObject()) continue;
    const std::string& type = part["type"].String();
    if (type == "text" && !Blank(part["text"])) {
      Event event = transcript::TextEvent(role, part["text"].String(), text_limit, ts, sidechain);
      event.Set("model", message["model"]);
      events.push_back(std::move(event));
    } else if (type == "thinking" && !Blank(part["thinking"])) {
      events.push_back(transcript::ThinkingEvent(part["thinking"].String(), text_limit, ts, sidechain));
    } else if (type == "tool_use") {
      events.push_back(transcript::ToolCallEvent(part["id"], part["name"].String(),
                                                 transcript::ToolSummary(part["input"]), ts, sidechain));
    } else if (type == "tool_result") {
      // The line count comes from the full text, so it stays right when tool_limit shortens the
      // text shown.
      const std::string full = transcript::ToolResultText(part["content"]);
      Event event =
          transcript::ToolResultEvent(full, tool_limit, transcript::CountLines(full), ts, sidechain);
      event.Set("tool_use_id", part["tool_use_id"]);
      // A missing or non-boolean flag reads as false.
      event.Set("is_error", part["is_error"].AsBool().value_or(false));
      events.push_back(std::move(event));
    } else if (type == "image") {
      events.push_back(transcript::NoticeEvent("[image]", ts, sidechain));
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
      // SafeLabel masks secrets; npos leaves the title's length alone.
      events.push_back(
          transcript::NoticeEvent("title: " + SafeLabel(title.String(), std::string::npos), ts, sidechain));
    }
  } else if (type == "mode" || type == "permission-mode") {
    const json::Value* value = line.Find("mode");
    // Only a missing or empty mode falls back to permissionMode; a mode of 3 stays chosen and then
    // fails the string test below.
    if (value == nullptr || (value->IsString() && value->String().empty()))
      value = line.Find("permissionMode");
    if (value != nullptr && value->IsString() && !value->String().empty()) {
      events.push_back(transcript::NoticeEvent(
          (type == "mode" ? "mode: " : "permission mode: ") + value->String(), ts, sidechain));
    }
  } else if (type == "user" || type == "assistant") {
    const json::Value& message = line["message"];
    if (!message.IsObject()) return events;
    const json::Value& content = message["content"];
    if (content.IsString()) {
      if (!IsBlank(content.String())) {
        events.push_back(transcript::TextEvent(type, content.String(), text_limit, ts, sidechain));
      }
      // A string is the whole message: such a line gives at most one event and does not reach the
      // usage step.
      return events;
    }
    AddContent(events, type, message, ts, sidechain, text_limit, tool_limit);
    // Added after the parts, with the message id, by which usage repeated on several lines of one
    // message can be recognised.
    if (const json::Value& usage = message["usage"]; usage.IsObject()) {
      Event event = transcript::UsageEvent(
          message["id"], usage,
          {"input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}, ts,
          sidechain);
      event.Set("model", message["model"]);
      events.push_back(std::move(event));
    }
  }
  return events;
}

}  // namespace qv::sessions
