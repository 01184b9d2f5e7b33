/*
 * Builds a Skill from SKILL.md text, alone or together with the files on disk. ParseSkill splits
 * the text into entries and body, lets ApplyEntry place each entry, and then fills in a missing
 * name and version. ReadSkill gets the text through ReadSkillFile and applies agents/openai.yaml
 * after parsing, because its policy is compared with what SKILL.md said.
 */
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "skills/format/frontmatter.h"
#include "skills/format/param_list.h"
#include "skills/format/scalar.h"
#include "skills/format/skill.h"

namespace qv::skills {
namespace {

// The names are in lower case because ApplyEntry lowers an entry's key before it compares. A key
// added here no longer lands in Extra, so Render has to write it.
constexpr std::pair<std::string_view, std::string Skill::*> kTextKeys[] = {
    {"name", &Skill::Name},
    {"description", &Skill::Description},
    {"domain", &Skill::Domain},
    {"version", &Skill::Version},
    {"argument-hint", &Skill::ArgumentHint},
    {"license", &Skill::License},
    {"compatibility", &Skill::Compatibility},
};

void ApplyEntry(Skill& skill, const FrontmatterEntry& entry) {
  const std::string key = ToLower(entry.Key);
  for (const auto& [name, field] : kTextKeys) {
    if (key != name) continue;
    // A repeated key overwrites the earlier value.
    skill.*field = entry.Value;
    return;
  }
  if (key == "vendors") {
    skill.Vendors = SplitList(entry.Value);
  } else if (key == "git") {
    skill.Git = Truthy(entry.Value);
  } else if (key == "disable-model-invocation") {
    skill.UserInvoked = Truthy(entry.Value);
  } else if (key == "parameters") {
    skill.Params = ParseParamList(entry.Value);
  } else if (key == "allowed-tools") {
    skill.AllowedTools = ParseYAMLList(entry);
  } else {
    // The entry also goes into Extra, from which Render writes it; the DisplayName field itself is
    // not rendered.
    if (key == "display-name" && skill.DisplayName.empty()) skill.DisplayName = ParseScalar(entry.Raw);
    skill.Extra.push_back({entry.Key, entry.Raw, entry.Block});
  }
}

void ApplyAgentsYAML(Skill& skill, const StringMap<std::string>& values) {
  skill.DisplayName = Or(FindOr(values, "interface.display_name"), skill.DisplayName);
  skill.ShortDescription = FindOr(values, "interface.short_description");
  const std::string* implicit = FindOrNull(values, "policy.allow_implicit_invocation");
  // The two flags have opposite senses, so equal values disagree: implicit false with UserInvoked
  // false is a conflict. The stricter reading wins.
  if (implicit != nullptr && Truthy(*implicit) == skill.UserInvoked) {
    skill.UserInvoked = true;
    skill.InvocationConflict = true;
  }
}

}  // namespace

Skill ParseSkill(std::string_view text, std::string_view folder_name) {
  Frontmatter parsed = ParseFrontmatterEntries(text);
  Skill skill{.Body = std::move(parsed.Body)};
  for (const FrontmatterEntry& entry : parsed.Entries) ApplyEntry(skill, entry);
  if (skill.Name.empty()) skill.Name = folder_name;
  if (skill.Version.empty()) skill.Version = "1";
  return skill;
}

Result<std::string> ReadSkillFile(std::string_view dir, std::string_view relative, Links links) {
  std::string file(dir);
  os::FileInfo info;
  for (const std::string_view element : Split(relative, "/")) {
    file = path::Join(file, element);
    // Lstat looks at the element itself, so with kRefuse a linked folder such as agents is caught
    // before the file below it. The loop stops there, and the link then fails the regular-file
    // test.
    info = TRY(links == Links::kFollow ? os::Stat(file) : os::Lstat(file));
    if (info.IsSymlink()) break;
  }
  if (!info.IsRegular()) return Errorf("read {}: not a regular file", file);
  return os::ReadFile(file);
}

std::optional<Skill> ReadSkill(std::string_view file, Bodies bodies, Links links) {
  const std::string dir = path::Dir(file);
  const Result<std::string> text = ReadSkillFile(dir, path::Base(file), links);
  if (!text) return std::nullopt;

  Skill skill = ParseSkill(*text, path::Base(dir));
  skill.Path = file;
  if (const auto yaml = ReadSkillFile(dir, "agents/openai.yaml", links)) {
    ApplyAgentsYAML(skill, ParseAgentsYAML(*yaml));
  }
  if (bodies == Bodies::kDrop) skill.Body = std::string();
  return skill;
}

}  // namespace qv::skills
