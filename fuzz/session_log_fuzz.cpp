// The input is an agent program's session log: JSON lines as Claude Code, Codex, Antigravity and Pi write
// them. Each vendor's reader turns every line into events, and the pages are read from a file.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "fuzz/harness.h"
#include "fuzz/scratch.h"
#include "os/fs.h"
#include "platform/logging/logger.h"
#include "sessions/claude/claude.h"
#include "sessions/codex/codex.h"
#include "sessions/gemini/gemini.h"
#include "sessions/pi/pi.h"
#include "sessions/transcript/paging.h"

namespace qv::fuzz {
namespace {

using sessions::transcript::Events;
using sessions::transcript::LineParser;

constexpr size_t kTextLimit = 40;
constexpr size_t kToolLimit = 16;
constexpr std::array<std::string_view, 6> kTypes = {"text",        "thinking", "tool_call",
                                                    "tool_result", "notice",   "usage"};

const std::array<LineParser, 4>& Parsers() {
  static const std::array<LineParser, 4> parsers = {
      [](const json::Value& line, size_t text, size_t tool) {
        return sessions::ParseClaudeLine(line, text, tool);
      },
      [](const json::Value& line, size_t text, size_t tool) {
        return sessions::ParseCodexLine(line, text, tool);
      },
      [](const json::Value& line, size_t text, size_t tool) {
        return sessions::ParseGeminiLine(line, text, tool);
      },
      [](const json::Value& line, size_t text, size_t tool) {
        return sessions::ParsePiLine(line, text, tool);
      },
  };
  return parsers;
}

void CheckEvents(const Events& events) {
  for (const sessions::transcript::Event& event : events) {
    const std::optional<std::string> type = event["type"].AsString();
    Require(type && std::ranges::find(kTypes, *type) != kTypes.end());
    // Every text from the line was cut to the larger of the two limits, whatever the line held; a notice
    // may add words of its own.
    if (const std::optional<std::string> text = event["text"].AsString(); text && *type != "notice") {
      Require(utf8::Count(*text) <= kTextLimit + 1);
    }
  }
}

void CheckPages(std::string_view log, const LineParser& parse) {
  const std::string file = ScratchFolder() + "/session.jsonl";
  os::WriteFile(file, log).value();
  const sessions::transcript::PageOptions options{.MaxEvents = 50, .Parse = parse, .DedupeUsage = true};
  const json::Object tail = sessions::transcript::Tail(file, 0, options, logging::Logger());
  const int64_t size = static_cast<int64_t>(log.size());
  if (const std::optional<int64_t> next = tail["next_offset"].AsInt()) {
    // A page ends after a whole line: at the end, or after a line feed.
    Require(*next >= 0 && *next <= size && (*next == 0 || log[*next - 1] == '\n'));
    const json::Object earlier = sessions::transcript::Before(file, *next, options, logging::Logger());
    Require(earlier["events"].Items().size() <= 50);
  }
  Require(tail["events"].IsNull() || tail["events"].Items().size() <= 50);
}

}  // namespace

void Run(std::string_view input) {
  for (const std::string_view line : Split(input, "\n")) {
    const Result<json::Value> value = json::Parse(line);
    if (!value) continue;
    for (const LineParser& parse : Parsers()) CheckEvents(parse(*value, kTextLimit, kToolLimit));
  }
  for (const LineParser& parse : Parsers()) CheckPages(input, parse);
}

}  // namespace qv::fuzz
