/*
 * Works out which further skills a set of root skills needs, and why some of them cannot be taken.
 * ResolveDependencies goes breadth first: it turns a round's requirements into skills, asks
 * Refusal about each new one, and collects the next round's requirements from those it took.
 * Refusal relies on the registry's enabled flag where the registered skill is the one found, and
 * on ScanRefusal where it is not. A refusal becomes a note and never an error.
 */
#include "skills/kit/dependencies.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/collections.h"
#include "skills/format/name.h"
#include "skills/lookup/find.h"
#include "skills/scan/scan.h"

namespace qv::skills {
namespace {

constexpr int kMaxLevels = 3;

// A qualified requirement such as "team:clean" is looked up in the sources, which reaches a skill
// that another library shadows. A bare name means whatever the inventory offers under it.
std::optional<Skill> Resolve(const Context& ctx, const Inventory& inventory, std::string_view requirement) {
  if (SplitQualifiedSkill(requirement)) return FindSkill(ctx, inventory.Sources, requirement);
  const Skill* skill = inventory.Offered.Find(requirement);
  return skill ? std::optional(*skill) : std::nullopt;
}

// Gives the reason for leaving a skill out, or "".
std::string_view Refusal(const Inventory& inventory, const std::optional<Skill>& skill) {
  if (!skill) return "not found";
  // A shadowed skill has no row, so nothing has vetted it yet.
  const Skill* registered = inventory.Offered.Find(skill->Name);
  // The enabled flag belongs to a name, so it says nothing about a skill of the same name from
  // another source; that one is scanned instead.
  if (registered == nullptr || registered->Source != skill->Source) {
    if (const std::string_view refusal = ScanRefusal(inventory.Sources, *skill); !refusal.empty())
      return refusal;
  } else if (!inventory.Enabled.contains(skill->Name)) {
    return "disabled";
  }
  return skill->UserInvoked ? "user-invoked — a model can never reach it" : "";
}

std::vector<std::string> RequirementsOf(std::span<const Skill> skills) {
  std::vector<std::string> requirements;
  for (const Skill& skill : skills) AppendAll(requirements, SkillRequires(skill));
  return requirements;
}

}  // namespace

std::string_view ScanRefusal(const SkillSources& sources, const Skill& skill) {
  if (skill.PromptOnly) return {};
  const SkillSource* source = FindSource(sources, skill.Source);
  // Without a known source the ordinary policy applies, and a mere warning does not refuse the
  // skill.
  const ScanReport report = ScanSkillFolder(skill, source ? source->ScanPolicy() : ScanMode::kOrdinary);
  if (report.Blocked()) return "scan blocked";
  if (report.Warned() && source && source->Untrusted()) {
    return "scan warn from an untrusted library — duplicate it to local to review and enable";
  }
  return {};
}

Dependencies ResolveDependencies(const Context& ctx, const Inventory& inventory,
                                 std::span<const Skill> roots) {
  Dependencies result;
  StringSet visited;
  // Marking the roots first keeps them out of the result and ends cycles: if a needs b and b needs
  // a, the second a is passed over.
  for (const Skill& root : roots) visited.insert(root.Name);

  const auto consider = [&](const std::string& requirement) {
    if (!visited.insert(requirement).second) return;
    std::optional<Skill> skill = Resolve(ctx, inventory, requirement);
    // A qualified name can lead to a skill already met: "local:extra" resolves to "extra", and if
    // that is a root it is neither taken again nor noted.
    if (skill && skill->Name != requirement && visited.contains(skill->Name)) return;

    // Tested before Refusal, so the note is the same whether or not such a skill exists. The bare
    // requirement stands in when nothing was found.
    if ((skill ? skill->Name : requirement) == kTaskVerifySkill) {
      result.Notes.emplace_back("task-verify (built-in verification gate — never installed)");
    } else if (const std::string_view refusal = Refusal(inventory, skill); !refusal.empty()) {
      result.Notes.push_back(fmt::format("{} ({})", requirement, refusal));
    } else {
      result.Skills.push_back(*std::move(skill));
    }
  };

  std::vector<std::string> requirements = RequirementsOf(roots);
  for (int level = 0; level < kMaxLevels; ++level) {
    const size_t taken_before = result.Skills.size();
    for (const std::string& requirement : requirements) consider(requirement);
    // Only the skills added in this round are asked for the next one. With a → b → c → d → e and
    // root a, the three rounds take b, c and d; e is collected but never considered, and gets no
    // note. The span is made after the round because push_back may move the elements.
    requirements = RequirementsOf(std::span(result.Skills).subspan(taken_before));
  }
  return result;
}

}  // namespace qv::skills
