#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/json.h"
#include "base/result.h"

// A skill is a reusable procedure for an agent: a folder with a SKILL.md and any supporting files.
namespace qv::skills {

inline constexpr std::string_view kSkillFile = "SKILL.md";

struct SkillParam {
  std::string Name;
  std::string Description;
  bool Required = false;
  std::string Default;

  bool operator==(const SkillParam&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("description", self.Description, json::kOmitEmpty);
    field("required", self.Required, json::kOmitEmpty);
    field("default", self.Default, json::kOmitEmpty);
  }
};

// A frontmatter entry that has no field of its own, kept as written.
struct SkillMeta {
  std::string Key;
  std::string Raw;
  std::string Block;

  bool operator==(const SkillMeta&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("key", self.Key);
    field("raw", self.Raw);
    field("block", self.Block, json::kOmitEmpty);
  }
};

struct Skill {
  std::string Name;
  std::string Description;
  std::string Domain;
  std::string Version;
  std::string Path;  // Of its SKILL.md; empty for a skill that has no folder.
  std::string Body;
  std::vector<std::string> Vendors;  // Empty means every vendor.
  std::vector<SkillParam> Params;
  bool Git = false;                 // It may commit, branch and merge, but never push.
  bool UserInvoked = false;         // An agent never picks it by itself.
  bool InvocationConflict = false;  // SKILL.md and agents/openai.yaml disagree on that.
  std::string ArgumentHint;
  std::vector<std::string> AllowedTools;
  std::string License;
  std::string Compatibility;
  std::string DisplayName;
  std::string ShortDescription;
  std::vector<SkillMeta> Extra;

  // The rest is set by the library that offers the skill.

  std::string Source;  // The library's name; empty counts as "local".
  int64_t SourceID = 0;
  std::string RelPath;      // Its folder below the library's root, with "/".
  bool PromptOnly = false;  // It has no files, and its body is fetched for each run.
  StringMap<std::string> Origin;

  // The canonical SKILL.md: the same record always gives the same bytes, which ParseSkill reads back.
  std::string Render() const;

  // The folder that holds `Path`; empty without one.
  std::string Dir() const;

  bool SupportsVendor(std::string_view vendor) const;

  // The text of the "metadata" entry.
  std::string Metadata() const;

  // The description, else the short one, on one line.
  std::string Summary() const;

  bool operator==(const Skill&) const = default;
};

// Never fails: a text without frontmatter is all body. A skill that declares no name gets `folder_name`.
Skill ParseSkill(std::string_view text, std::string_view folder_name = {});

// A stored parameter list; empty when it cannot be decoded.
std::vector<SkillParam> DecodeSkillParams(std::string_view json_text);

// The skills that this one needs, in lower case and each once: those of its "requires" entry, then those
// that its body calls with the skill tool.
std::vector<std::string> SkillRequires(const Skill& skill);

// The text trimmed, with a blank for each line break.
std::string OneLine(std::string_view text);

enum class Bodies { kDrop, kKeep };

// A folder that came from outside must not name a file of this host through a link.
enum class Links { kFollow, kRefuse };

// The regular file at `relative` ("/" separators) below a skill's folder.
Result<std::string> ReadSkillFile(std::string_view dir, std::string_view relative, Links links);

// Reads the SKILL.md at `file` and the agents/openai.yaml beside it. Nothing when the former is unreadable.
std::optional<Skill> ReadSkill(std::string_view file, Bodies bodies, Links links = Links::kFollow);

}  // namespace qv::skills
