/*
 * Builds the events that the line parsers give out. The builders start from NewEvent, which sets
 * the type and time stamp, and then add their own members. Text from a transcript goes through
 * CleanText, which redacts it and then cuts it, and SetCleaned copies the outcome where an event
 * shows all of it. NoticeEvent alone takes its text unredacted.
 */
#include "sessions/transcript/event.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "sessions/redact.h"

namespace qv::sessions::transcript {

Cleaned CleanText(std::string_view text, size_t limit) {
  // The whole text is redacted before any cut, so a secret that straddles the limit is still
  // recognised. The limit therefore counts characters of the redacted text, placeholders included.
  Redaction redaction = SessionRedactor().Redact(text);
  Cleaned cleaned;
  if (!redaction.Rules.empty()) {
    json::Array rules;
    for (std::string& rule : redaction.Rules) rules.emplace_back(std::move(rule));
    cleaned.Redacted = json::Value(std::move(rules));
  }
  // With no room at all the text stays empty, but the flag still tells whether there was any, and
  // the rules that hit are kept.
  if (limit == 0) {
    cleaned.Truncated = !redaction.Text.empty();
    return cleaned;
  }
  // The limit is in characters and size() in bytes. A text with no more bytes than the limit
  // cannot have more characters, so it needs no scan. "héllo" has 6 bytes: at limit 5 the offset
  // is 6, the end, and nothing is cut; at limit 4 it is 5, which leaves "héll".
  if (limit < redaction.Text.size()) {
    const size_t cut = utf8::Offset(redaction.Text, limit);
    cleaned.Truncated = cut < redaction.Text.size();
    redaction.Text.resize(cut);
  }
  cleaned.Text = std::move(redaction.Text);
  return cleaned;
}

Cleaned Clean(const json::Value& value, size_t limit) {
  if (const std::string* text = value.IsString() ? &value.String() : nullptr) return CleanText(*text, limit);
  return CleanText(json::Encode(value), limit);
}

std::string ToolSummary(const json::Value& input) {
  const json::Object* members = input.AsObject();
  if (members == nullptr) return {};
  // In order of preference, whatever the order in the input: {"description": "List files",
  // "command": "ls"} gives "ls". A blank or non-string value is passed over for the next key, and
  // only when none of these serves is any other string member taken.
  constexpr std::array<std::string_view, 9> kTelling = {
      "command", "file_path", "pattern", "path", "query", "description", "prompt", "url", "notebook_path"};
  const auto usable = [](const json::Value* value) {
    return value != nullptr && value->IsString() && !IsBlank(value->String());
  };
  for (std::string_view key : kTelling) {
    if (const json::Value* value = members->Find(key); usable(value))
      return std::string(Trim(value->String()));
  }
  // Members iterate in byte order of their keys.
  for (const auto& [key, value] : *members) {
    if (usable(&value)) return std::string(Trim(value.String()));
  }
  return {};
}

// Content that is neither null, string nor array is shown as its JSON. In an array, parts of other
// types are left out: "a", an image and an unknown part give "a" and "[image]" on two lines.
std::string ToolResultText(const json::Value& content) {
  if (content.IsNull()) return {};
  if (content.IsString()) return content.String();
  const json::Array* items = content.AsArray();
  if (items == nullptr) return json::Encode(content);
  std::vector<std::string> pieces;
  for (const json::Value& item : *items) {
    if (item.IsString()) {
      pieces.push_back(item.String());
    } else if (item["type"].String() == "text") {
      pieces.push_back(item["text"].String());
    } else if (item["type"].String() == "image") {
      pieces.emplace_back("[image]");
    }
  }
  return Join(pieces, "\n");
}

// A line feed at the end counts as opening another line, so "a" is 1 and "a\n" is 2.
int64_t CountLines(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

Event NewEvent(std::string_view type, const json::Value& ts, bool sidechain) {
  Event event{{"type", std::string(type)}, {"ts", ts}};
  // The member is left out rather than set to false, so readers must take its absence as false.
  if (sidechain) event.Set("sidechain", true);
  return event;
}

void SetCleaned(Event& event, const Cleaned& cleaned, bool with_redacted) {
  event.Set("text", cleaned.Text);
  event.Set("truncated", cleaned.Truncated);
  if (with_redacted) event.Set("redacted", cleaned.Redacted);
}

// A number written as a string counts as 0, like null.
int64_t TokenCount(const json::Value& value) { return value.IsNumber() ? value.Int() : 0; }

Event TextEvent(std::string_view role, std::string_view text, size_t limit, const json::Value& ts,
                bool sidechain) {
  Event event = NewEvent("text", ts, sidechain);
  event.Set("role", std::string(role));
  SetCleaned(event, CleanText(text, limit));
  return event;
}

Event ThinkingEvent(std::string_view text, size_t limit, const json::Value& ts, bool sidechain) {
  Event event = NewEvent("thinking", ts, sidechain);
  SetCleaned(event, CleanText(text, limit), false);
  return event;
}

Event ToolCallEvent(const json::Value& id, std::string_view name, std::string_view summary,
                    const json::Value& ts, bool sidechain) {
  Event event = NewEvent("tool_call", ts, sidechain);
  event.Set("id", id);
  event.Set("name", name.empty() ? std::string("tool") : std::string(name));
  // The summary may come in at full length; it is redacted here before the cut to 200 characters.
  // Whether it was cut is not told in the event.
  Cleaned cleaned = CleanText(summary, kSummaryLimit);
  event.Set("summary", std::move(cleaned.Text));
  event.Set("redacted", std::move(cleaned.Redacted));
  return event;
}

// `lines` comes from the caller and is stored as given, since a count taken from the event's own
// text would shrink with the cut.
Event ToolResultEvent(std::string_view full, size_t limit, int64_t lines, const json::Value& ts,
                      bool sidechain) {
  Event event = NewEvent("tool_result", ts, sidechain);
  SetCleaned(event, CleanText(full, limit));
  event.Set("lines", lines);
  return event;
}

// Nothing is redacted or cut here, so pass only the reader's own wording; words from a transcript
// belong in AgentNoticeEvent.
Event NoticeEvent(std::string text, const json::Value& ts, bool sidechain) {
  Event event = NewEvent("notice", ts, sidechain);
  event.Set("text", std::move(text));
  return event;
}

Event AgentNoticeEvent(std::string_view text, size_t limit, const json::Value& ts) {
  Event event = NewEvent("notice", ts, false);
  Cleaned cleaned = CleanText(text, limit);
  event.Set("text", std::move(cleaned.Text));
  event.Set("redacted", std::move(cleaned.Redacted));
  return event;
}

// All four counts are set whatever the record holds, with 0 for one that is no number, so they can
// be added up without a check.
Event UsageEvent(const json::Value& msg_id, const json::Value& usage, const TokenKeys& keys,
                 const json::Value& ts, bool sidechain) {
  Event event = NewEvent("usage", ts, sidechain);
  event.Set("msg_id", msg_id);
  event.Set("input_tokens", TokenCount(usage[keys.Input]));
  event.Set("output_tokens", TokenCount(usage[keys.Output]));
  event.Set("cache_read_tokens", TokenCount(usage[keys.CacheRead]));
  event.Set("cache_write_tokens", TokenCount(usage[keys.CacheWrite]));
  return event;
}

}  // namespace qv::sessions::transcript
