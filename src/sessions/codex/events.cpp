/*
 * Turns the lines of a Codex rollout into transcript events and serves them in pages.
 * ParseCodexLine is the centre: it looks at the record's outer type and then the payload's, and
 * gives one event or none. The page functions resolve the session's file and hand that parser to
 * the shared paging code. The helpers in `codex` pick the texts that events and session titles are
 * made of; the rollout listing and the Gemini parser use some of them too.
 */
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "sessions/codex/codex.h"
#include "sessions/transcript/paging.h"

namespace qv::sessions {
namespace {

using transcript::Event;
using transcript::Events;

// A tool's input: `arguments` when present, else `input`; a text that holds JSON is read as that JSON.
json::Value ToolInput(const json::Value& payload) {
  const json::Value* input = payload.Find("arguments");
  if (input == nullptr) input = payload.Find("input");
  if (input == nullptr) return json::Object();
  if (!input->IsString()) return *input;
  // The text {"command":"ls"} becomes an object whose command can be picked out; text that does
  // not parse, such as a patch, is kept as it is.
  if (Result<json::Value> decoded = json::Parse(input->String())) return std::move(*decoded);
  return *input;
}

// Removes each <name>...</name> block, and cuts the text at a block that is never closed.
std::string WithoutBlock(std::string text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  // The search restarts at the front after each removal. It ends because a block is longer than
  // the space that replaces it. That space keeps the words around a block apart: "fix", a block
  // and "it" come out as "fix it".
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open)) {
    const size_t end = text.find(close, at + open.size());
    if (end == std::string::npos) {
      text.resize(at);
      break;
    }
    text.replace(at, end + close.size() - at, " ");
  }
  return text;
}

transcript::PageOptions CodexPageOptions(int64_t max_events) {
  return {.MaxEvents = max_events, .Parse = ParseCodexLine};
}

}  // namespace

namespace codex {

json::Value FirstPresent(std::initializer_list<const json::Value*> candidates) {
  for (const json::Value* value : candidates) {
    // A null pointer is what Find gives for an absent key. Values such as 0 and false count as
    // present.
    if (value == nullptr || value->IsNull()) continue;
    if (value->IsString() && value->String().empty()) continue;
    return *value;
  }
  return {};
}

std::string ContentText(const json::Value& content) {
  if (content.IsString()) return content.String();
  std::vector<std::string> texts;
  for (const json::Value& part : content.Items()) {
    const std::string& type = part["type"].String();
    if ((type == "text" || type == "input_text" || type == "output_text" || type == "summary_text") &&
        part["text"].IsString()) {
      texts.push_back(part["text"].String());
    }
  }
  return Join(texts, "\n");
}

std::string ToolSummary(const json::Value& input) {
  if (input.IsString()) return std::string(Trim(input.String()));
  if (!input.IsObject()) return {};
  // The order here decides, not the order in the input: with both `path` and `command` set, the
  // command wins. A blank value is passed over for the next key.
  for (std::string_view key : {"command", "file_path", "path", "query", "description", "prompt", "url"}) {
    if (const json::Value& value = input[key]; value.IsString() && !IsBlank(value.String())) {
      return std::string(Trim(value.String()));
    }
  }
  return {};
}

std::string SessionTitle(const json::Value& content) {
  std::string text = ContentText(content);
  // The blocks go first, so that a task line inside one cannot name the session. A prompt that
  // held nothing else gives an empty title.
  for (std::string_view name : {"environment_context", "recommended_plugins"})
    text = WithoutBlock(std::move(text), name);
  if (std::string title = TaskTitleFromPrompt(text); !title.empty()) return title;
  return CollapseSpace(text);
}

}  // namespace codex

transcript::Events ParseCodexLine(const json::Value& line, size_t text_limit, size_t tool_limit) {
  Events events;
  const json::Value& payload = line["payload"];
  if (!payload.IsObject()) return events;
  const json::Value ts = codex::FirstPresent({line.Find("timestamp"), payload.Find("timestamp")});
  const std::string& kind = line["type"].String();
  const std::string& type = payload["type"].String();

  if (kind == "response_item") {
    if (type == "message") {
      const std::string& role = payload["role"].String();
      const std::string text = codex::ContentText(payload["content"]);
      if ((role == "user" || role == "assistant") && !IsBlank(text)) {
        events.push_back(transcript::TextEvent(role, text, text_limit, ts));
      }
    } else if (type == "reasoning") {
      const std::string text = codex::ContentText(payload["summary"]);
      if (!IsBlank(text)) events.push_back(transcript::ThinkingEvent(text, text_limit, ts));
    } else if (type == "function_call" || type == "custom_tool_call") {
      // `call_id` comes first because the output record names its call by it, which lets a result
      // be matched to its call.
      events.push_back(
          transcript::ToolCallEvent(codex::FirstPresent({payload.Find("call_id"), payload.Find("id")}),
                                    payload["name"].String(), codex::ToolSummary(ToolInput(payload)), ts));
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
      const json::Value& output = payload["output"];
      // Text is taken as it is, since encoding would put quotes around it; other values become
      // JSON, so an object reads {"a":1}.
      const std::string full = output.IsNull()     ? std::string()
                               : output.IsString() ? output.String()
                                                   : json::Encode(output);
      // Lines are counted in the full text, not in the part left after the cut.
      Event result = transcript::ToolResultEvent(full, tool_limit, transcript::CountLines(full), ts);
      result.Set("tool_use_id", payload["call_id"]);
      result.Set("is_error", false);
      events.push_back(std::move(result));
    }
  } else if (kind == "event_msg") {
    if (type == "token_count") {
      const json::Value& usage = payload["info"]["last_token_usage"];
      if (usage.IsObject() && !usage.Members().empty()) {
        // The record's time serves as the message id; the line's own `id` is used only when there
        // is no time, and an empty text when both are missing.
        const json::Value msg_id = ts.IsString() && !ts.String().empty() ? ts
                                   : line["id"].IsString()               ? line["id"]
                                                                         : json::Value("");
        // The names stand in the order input, output, cache read, cache write.
        events.push_back(transcript::UsageEvent(
            msg_id, usage,
            {"input_tokens", "output_tokens", "cached_input_tokens", "cache_write_input_tokens"}, ts));
      }
    } else if (type == "web_search_end") {
      const json::Value& query = payload["query"];
      const std::string text = query.IsString() ? query.String()
                               : query.IsNull() ? std::string()
                                                : json::Encode(query);
      events.push_back(transcript::AgentNoticeEvent("web search: " + text, transcript::kSummaryLimit, ts));
    }
  }
  return events;
}

json::Object TailCodexSession(std::string_view session_id, int64_t since, int64_t max_events,
                              const logging::Logger& log) {
  return transcript::Tail(CodexTranscriptPath(session_id), since, CodexPageOptions(max_events), log);
}

json::Object EarlierCodexSession(std::string_view session_id, int64_t before, int64_t max_events,
                                 const logging::Logger& log) {
  return transcript::Before(CodexTranscriptPath(session_id), before, CodexPageOptions(max_events), log);
}

Result<transcript::Event> ExpandCodexSession(std::string_view session_id, int64_t offset, int64_t block) {
  const std::string path = CodexTranscriptPath(session_id);
  // An unknown session is an error here, while the page functions hand the empty path on.
  if (path.empty()) return SessionErr(404, fmt::format("no Codex rollout for session '{}'", session_id));
  return transcript::Expand(path, offset, block, CodexPageOptions(0).Parse);
}

}  // namespace qv::sessions
