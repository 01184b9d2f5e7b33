/*
 * Finds the catalogue skills an agent loaded by itself from two signs in its JSON event lines: a
 * call of the Skill tool, or a path or command that names a skill's SKILL.md. SkillNamesInEvent
 * handles one line and may return names that no catalogue has. DetectAutoSkillUse feeds it the raw
 * output and, for Anthropic, the session's transcript, then keeps the names on offer in one set,
 * so a load seen in both places counts once.
 */
#include "skills/kit/auto_use.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "backends/vendors/claude/claude.h"
#include "base/collections.h"
#include "base/json.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "os/file.h"
#include "os/line_reader.h"
#include "platform/catalog/models.h"

namespace qv::skills {
namespace {

// Each of these gives "" when no skill is named.

std::string SkillReadBy(const json::Value& path_or_command) {
  // Not anchored, so it also matches inside a shell command: "cat .agents/skills/c/SKILL.md" gives
  // "c". Backslashes are turned into slashes first, so that Windows paths match too.
  static const Regex kSkillPath(R"((?:\.claude|\.agents)/skills/([a-z0-9][a-z0-9._-]{0,63})/SKILL\.md)");
  const std::optional<RegexMatch> match = kSkillPath.Find(path::kWindows.ToSlash(path_or_command.String()));
  return match ? match->Str(1) : "";
}

std::string SkillCalledWith(const json::Value& input) {
  // The first key with a word in it wins. "/Deploy prod" gives "deploy": the arguments and the
  // slash go, and lower case lets the name match the catalogue.
  for (const std::string_view key : {"skill", "command", "name"}) {
    const std::vector<std::string_view> words = Fields(input[key].String());
    if (!words.empty()) return ToLower(TrimPrefix(words.front(), "/"));
  }
  return {};
}

Status ReadTranscript(std::string_view session_id, const std::function<void(std::string_view)>& on_line) {
  os::File file = TRY(vendors::OpenClaudeTranscript(session_id));
  os::LineReader lines(file, vendors::kMaxTranscriptLine);
  for (;;) {
    const std::optional<std::string_view> line = TRY(lines.Next());
    if (!line) return {};
    on_line(*line);
  }
}

}  // namespace

std::vector<std::string> SkillNamesInEvent(std::string_view line) {
  line = Trim(line);
  if (!line.starts_with('{')) return {};
  // A line that does not parse is treated like an event without content, so broken output never
  // stops the detection.
  const json::Value event = json::Parse(line).value_or(json::Value());

  std::vector<std::string> names;
  for (const json::Value& block : event["message"]["content"].Items()) {
    if (block["type"].String() != "tool_use") continue;
    const json::Value& input = block["input"];
    if (block["name"].String() == "Skill") {
      names.push_back(SkillCalledWith(input));
    } else {
      for (const std::string_view key : {"file_path", "path", "command"}) {
        names.push_back(SkillReadBy(input[key]));
      }
    }
  }
  // The other event shape: a single command under "item" rather than a list of content blocks.
  if (const json::Value& item = event["item"]; item["type"].String() == "command_execution") {
    names.push_back(SkillReadBy(item["command"]));
  }
  // The helpers push "" for every block or key that names no skill, so those entries have to go
  // before the caller sees the list.
  std::erase(names, "");
  return names;
}

std::vector<std::string> DetectAutoSkillUse(std::string_view vendor, std::span<const Skill> catalog,
                                            std::string_view raw_output, std::string_view session_id) {
  if (catalog.empty() || !IsOneOf(vendor, {catalog::kAnthropic, catalog::kOpenAI})) return {};

  const std::vector<std::string> offered = Transform(catalog, &Skill::Name);
  StringSet loaded;
  const auto read_event = [&](std::string_view line) {
    for (std::string& name : SkillNamesInEvent(line)) {
      // Skills outside the catalogue, such as attached ones the agent was told to follow, are
      // dropped here.
      if (Contains(offered, name)) loaded.insert(std::move(name));
    }
  };
  for (const std::string_view line : Lines(raw_output)) read_event(line);
  // A transcript that cannot be opened or read to its end is no error: the names gathered until
  // then still count.
  if (vendor == catalog::kAnthropic) ReadTranscript(session_id, read_event).Ignore();
  return ToStrings(loaded);
}

std::string AutoUseLog(std::string_view name) {
  return fmt::format("[skills] the agent loaded {} from the catalog", Quoted(name));
}

}  // namespace qv::skills
