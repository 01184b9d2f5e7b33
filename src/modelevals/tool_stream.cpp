/*
 * Extracts tool calls from two log formats and brings them to one form, flagged as errors, edits
 * and test runs. In a Claude transcript a failure arrives in a later block than its call, so a map
 * from call ID to position leads back to the call. A completed Codex item holds both the call and
 * its outcome and needs no map. Argument texts on both paths are redacted before they are
 * shortened.
 */
#include "modelevals/tool_stream.h"

#include <algorithm>
#include <utility>

#include "backends/vendors/json_view.h"
#include "base/collections.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/time.h"
#include "vault/safe_text.h"

namespace qv::modelevals {
namespace {

constexpr size_t kMaxArgsChars = 400;

constexpr std::string_view kEditTools[] = {"Edit",        "MultiEdit",   "Write",      "NotebookEdit",
                                           "apply_patch", "file_change", "write_file", "edit_file",
                                           "edit",        "write"};
constexpr std::string_view kShellTools[] = {"Bash", "command_execution", "shell", "bash"};

bool RunsTests(std::string_view command) {
  static const Regex kTestCommandPattern(
      R"((?i)(\bgo test\b|\b(npm|pnpm|yarn|bun)( run)? test\b|\bnpx (jest|vitest|mocha|playwright)\b|)"
      R"(\b(jest|vitest|mocha|pytest|tox|nox)\b|\bpython3? -m (pytest|unittest)\b|\bcargo (test|nextest)\b|)"
      R"(\bdotnet test\b|\b(mvn|mvnw|gradle|gradlew)\b.*\btest\b|\bmake (test|check)\b|\brspec\b|)"
      R"(\bphpunit\b|\bctest\b|scripts/test\.sh))");
  return kTestCommandPattern.Matches(command);
}

// The command must be passed in full beside call.Args, which is already cut: a "ctest" after the
// first 400 characters would be missed there.
ToolCall ClassifyCall(ToolCall call, std::string_view command) {
  call.IsEdit = Contains(kEditTools, call.Name);
  call.IsTest = Contains(kShellTools, call.Name) && RunsTests(command);
  return call;
}

std::string ArgsText(std::string_view text) { return vault::Excerpt(text, kMaxArgsChars); }

// Keys are sorted, so that equal arguments give equal texts.
std::string CompactArgs(const json::Value& value) {
  return value.IsNull() ? "" : ArgsText(json::Encode(vault::RedactTexts(value)));
}

struct ContentBlock {
  std::string Type;
  std::string ID;
  std::string Name;
  json::Value Input;
  std::string ToolUseID;
  bool IsError = false;

  static void Fields(auto& self, auto&& field) {
    field("type", self.Type);
    field("id", self.ID);
    field("name", self.Name);
    field("input", self.Input);
    field("tool_use_id", self.ToolUseID);
    field("is_error", self.IsError);
  }
};

struct TranscriptMessage {
  std::vector<ContentBlock> Content;

  static void Fields(auto& self, auto&& field) { field("content", self.Content); }
};

struct TranscriptLine {
  std::string Timestamp;
  TranscriptMessage Message;

  bool IsBefore(Time moment) const {
    // A missing or unreadable timestamp counts as not before, so its line is kept; so is a line
    // dated exactly at the given moment.
    const Result<Time> time = ParseRFC3339(Timestamp);
    return time && *time < moment;
  }

  static void Fields(auto& self, auto&& field) {
    field("timestamp", self.Timestamp);
    field("message", self.Message);
  }
};

ToolCall ClaudeCall(const ContentBlock& use) {
  return ClassifyCall({.Name = use.Name, .Args = use.Input.IsObject() ? CompactArgs(use.Input) : "null"},
                      use.Input["command"].String());
}

std::optional<ToolCall> CodexCall(const vendors::JSONView& item) {
  const std::string type = item.Text("type");
  const bool failed = item.Text("status") == "failed";
  if (type == "command_execution") {
    const std::string command = item.Text("command");
    // A null exit code reads as 0 and is no error by itself.
    const bool is_error = failed || item.Get("exit_code").Double() != 0;
    return ClassifyCall({.Name = type, .Args = ArgsText(command), .IsError = is_error}, command);
  }
  if (type == "file_change") {
    return ClassifyCall({.Name = type, .Args = CompactArgs(item.Get("changes")), .IsError = failed}, "");
  }
  if (type == "mcp_tool_call") {
    // These calls skip ClassifyCall, so a tool named "edit_file" is not flagged as an edit here.
    return ToolCall{
        .Name = "mcp:" + item.Text("tool"), .Args = CompactArgs(item.Get("arguments")), .IsError = failed};
  }
  return std::nullopt;
}

}  // namespace

int64_t ToolFacts::Errors() const { return std::ranges::count_if(Calls, &ToolCall::IsError); }

ToolFacts ParseClaudeTranscript(os::LineReader& lines, std::optional<Time> since) {
  ToolFacts facts;
  StringMap<size_t> positions;
  // A read failure and the end of the input both become an empty optional and end the loop; the
  // calls read so far are kept.
  while (const std::optional<std::string_view> text = lines.Next().value_or(std::nullopt)) {
    const auto line = json::Decode<TranscriptLine>(Trim(*text));
    // The date filter covers results too: a failure dated before the turn leaves its call
    // unmarked.
    if (!line || (since && line->IsBefore(*since))) continue;
    for (const ContentBlock& block : line->Message.Content) {
      if (block.Type == "tool_use") {
        // The size before the push is the new call's index, which stays valid when the vector
        // grows, unlike a pointer. A repeated ID leads to the newest call; an empty one is not
        // stored, so a result without an ID marks nothing.
        if (!block.ID.empty()) positions[block.ID] = facts.Calls.size();
        facts.Calls.push_back(ClaudeCall(block));
      } else if (block.Type == "tool_result" && block.IsError) {
        if (const size_t* position = FindOrNull(positions, block.ToolUseID)) {
          facts.Calls[*position].IsError = true;
        }
      }
    }
  }
  return facts;
}

ToolFacts ParseCodexStream(std::string_view stream) {
  ToolFacts facts;
  vendors::ForEachJSONLine(stream, [&](const vendors::JSONView& event) {
    // Start events are passed over, or a command would be counted at its start and again at its
    // end.
    if (!IsOneOf(event.Text("type"), {"item.completed", "item_completed"})) return;
    const vendors::JSONView* item = event.Object("item");
    if (item == nullptr) return;
    if (std::optional<ToolCall> call = CodexCall(*item)) facts.Calls.push_back(std::move(*call));
  });
  return facts;
}

}  // namespace qv::modelevals
