/*
 * Carries one run's skills from installation through the prompt to the ledger. Install copies them
 * into the working directory and records where each one landed; PromptBlock reads those
 * placements, so it has to come after Install to name any folder. Uses and NewAutoUses turn the
 * skills into ledger entries, the latter remembering across attempts what it has returned. The
 * installed folders are owned by the kit and go with Cleanup or with the kit itself.
 */
#include "skills/kit/kit.h"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "skills/bundle/files.h"
#include "skills/kit/auto_use.h"
#include "skills/lookup/prompt.h"

namespace qv::skills {
namespace {

std::vector<std::string> Names(const std::vector<Skill>& skills) { return Transform(skills, &Skill::Name); }

// The pointers lead into the given lists, so those must neither change nor go away while the
// result is in use.
std::vector<const Skill*> Chain(std::initializer_list<const std::vector<Skill>*> lists) {
  std::vector<const Skill*> skills;
  for (const std::vector<Skill>* list : lists) {
    for (const Skill& skill : *list) skills.push_back(&skill);
  }
  return skills;
}

}  // namespace

bool SkillKit::Active() const {
  // An enabled catalogue counts even when it is empty, and so does a kit that has nothing but
  // skipped skills to report.
  return CatalogOn || !Attached.empty() || !Deps.empty() || !Catalog.empty() || !Skipped.empty();
}

std::vector<std::string> SkillKit::Install(std::string_view work_dir, std::string_view vendor) {
  if (work_dir.empty()) return {};
  std::vector<std::string> lines;
  std::vector<std::string> installed;
  std::vector<std::string> present;
  for (const Skill* skill : Chain({&Attached, &Deps, &Catalog})) {
    Result<MaterializedSkill> install = MaterializeSkill(work_dir, vendor, *skill);
    if (!install) {
      lines.push_back(fmt::format("[skills] could not install {}: {}", Quoted(skill->Name), install.error()));
    } else if (!install->Path.empty()) {
      // Recorded for a folder that was already there too, since the prompt has to name it as well.
      // After a change of vendor the new placement replaces the old one, while the earlier install
      // stays in installs_ until Cleanup.
      placements_[skill->Name] = {install->RelDir, install->Truncated};
      (install->Preexisting ? present : installed).push_back(skill->Name);
      // Held by pointer because ~OwnedInstall removes the folder: a growing vector would otherwise
      // copy the elements and run that destructor on the old ones.
      installs_.push_back(std::make_unique<OwnedInstall>(*std::move(install)));
    }
  }

  const auto report = [&lines](std::string_view what, std::string_view list) {
    if (!list.empty()) lines.push_back(fmt::format("[skills] {}: {}", what, list));
  };
  report("installed for this run", Join(installed, ", "));
  report("already in the working directory (left as is)", Join(present, ", "));
  report("not installed", Join(Skipped, "; "));
  report(fmt::format("catalog budget ({} tokens) left out", Budget), Join(Omitted, ", "));
  return lines;
}

std::string SkillKit::PromptBlock() const {
  // Each section ends in a line feed and Join adds another, which leaves one blank line between
  // sections. Empty ones are erased first so that they leave no gap.
  std::vector<std::string> sections = {AttachedSection(), AvailableSection()};
  // A prompt-only skill has no folder for the agent to load it from.
  for (const Skill& dep : Deps) {
    if (dep.PromptOnly) sections.push_back(RenderAttachedSkillBlock(dep) + "\n");
  }
  std::erase(sections, "");
  return TrimRight(Join(sections, "\n"), "\n");
}

std::string SkillKit::AttachedSection() const {
  if (Attached.empty()) return {};
  std::string text =
      "## Attached skills — follow these\n"
      "The user attached these skills to this task. Apply them wherever they fit.\n";
  for (const Skill& skill : Attached) {
    const Placement placement = FindOr(placements_, skill.Name);
    // A truncated copy lacks some of the skill's files, so the block is rendered as if there were
    // no folder. The same happens before any Install, when FindOr yields an empty placement.
    text +=
        fmt::format("\n{}\n", RenderAttachedSkillBlock(skill, placement.Truncated ? "" : placement.RelDir));
  }
  return text;
}

std::string SkillKit::AvailableSection() const {
  const std::vector<const Skill*> listed = Chain({&Deps, &Catalog});
  if (listed.empty()) return {};

  // One placed skill is enough to learn the common parent: ".agents/skills/dep" gives
  // ".agents/skills". Prompt-only skills have no placement and are passed over; if none is placed,
  // the header gets "".
  const auto placed =
      std::ranges::find_if(listed, [this](const Skill* skill) { return placements_.contains(skill->Name); });
  std::string text =
      CatalogHeader(placed == listed.end() ? "" : path::Dir(placements_.at((*placed)->Name).RelDir));
  for (const Skill* skill : listed) text += CatalogLine(*skill);
  if (!Deps.empty()) {
    text += fmt::format("The skill(s) you were given call {} — those are installed for that purpose.\n",
                        Join(Names(Deps), ", "));
  }
  return text;
}

json::Object SkillKit::EventPayload(std::string_view vendor) const {
  return {
      {"vendor", vendor},
      {"catalog_enabled", CatalogOn},
      {"attached", Names(Attached)},
      {"dependencies", Names(Deps)},
      {"catalog", Names(Catalog)},
      {"omitted", Omitted},
      {"skipped", Skipped},
      {"tokens_est", TokensEst},
      {"budget", Budget},
  };
}

SkillUse SkillKit::UseOf(const Skill& skill, std::string_view role) const {
  return {skill.Name, FindOr(ids_, skill.Name), Fingerprint(skill), std::string(role)};
}

std::vector<SkillUse> SkillKit::Uses() const {
  std::vector<SkillUse> uses;
  if (called_) uses.push_back(UseOf(*called_, kRoleCalled));
  for (const Skill& skill : Attached) uses.push_back(UseOf(skill, kRoleAttached));
  for (const Skill& skill : Deps) uses.push_back(UseOf(skill, kRoleDependency));
  return uses;
}

std::vector<SkillUse> SkillKit::NewAutoUses(std::string_view vendor, std::string_view raw_output,
                                            std::string_view session_id) {
  std::vector<SkillUse> uses;
  for (const std::string& name : DetectAutoSkillUse(vendor, Catalog, raw_output, session_id)) {
    // A later attempt may show the same load again, for instance in a transcript that is read from
    // its start, so a name counts once in the kit's life.
    if (!auto_used_.insert(name).second) continue;
    // The find cannot miss, because DetectAutoSkillUse returns only names from the Catalog it was
    // given.
    uses.push_back(UseOf(*std::ranges::find(Catalog, name, &Skill::Name), kRoleAuto));
  }
  return uses;
}

// Takes the installs down in reverse order, which clear() would not promise. A second call finds
// the list empty and does nothing.
void SkillKit::Cleanup() {
  while (!installs_.empty()) installs_.pop_back();
}

}  // namespace qv::skills
