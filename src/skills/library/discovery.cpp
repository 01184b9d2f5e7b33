/*
 * Turns a list of libraries into one set of skills with unique names. DiscoverSkillsFrom asks each
 * source's provider in list order and keeps the first skill of a name, while WalkSkillRoot is the
 * folder search that a provider can build on. Discovery failures shrink the result without
 * reaching the caller; EnsureSkillBody, which fills in a missing body later, does return its
 * error.
 */
#include "skills/library/discovery.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "skills/format/name.h"
#include "skills/library/provider.h"

namespace qv::skills {
namespace {

// Compared with the slashes in a relative path: "1/2/3/four" has three and is searched,
// "1/2/3/4/five" has four and is not.
constexpr size_t kMaxDepth = 4;

StringSet Exclusions(const SkillSource& source) {
  StringSet excluded;
  for (const std::string& entry : source.Exclude) excluded.insert(ToLower(TrimExclusion(entry)));
  return excluded;
}

// An exclusion matches a folder's bare name at any depth or its whole relative path, ignoring
// case. So "scratch" rules out x/SCRATCH, while "team/old" leaves a top-level "old" alone.
bool IsSearched(const os::WalkEntry& entry, const StringSet& excluded) {
  return entry.IsDir() && !entry.Name.starts_with('.') && entry.Name != "node_modules" &&
         CountOf(entry.Relative, "/") < kMaxDepth && !excluded.contains(ToLower(entry.Name)) &&
         !excluded.contains(ToLower(entry.Relative));
}

std::optional<Skill> SkillIn(std::string_view dir, std::string_view rel_path, Bodies bodies,
                             const SkillSource& source) {
  std::optional<Skill> skill = ReadSkill(path::Join(dir, kSkillFile), bodies, source.LinkPolicy());
  if (!skill) return std::nullopt;
  // An invalid name falls back to the folder's: "Not Valid" in the folder Renamed becomes
  // "renamed". If that is invalid too, the folder does not count as a skill.
  if (!IsValidSkillName(skill->Name)) skill->Name = ToLower(path::Base(dir));
  if (!IsValidSkillName(skill->Name)) return std::nullopt;
  skill->Source = source.Name;
  skill->SourceID = source.ID;
  skill->RelPath = rel_path;
  return skill;
}

}  // namespace

// The binary search needs Skills sorted by name. The result points into that vector, so it lasts
// only as long as the vector is unchanged.
const Skill* Discovered::Find(std::string_view name) const {
  const auto found = std::ranges::lower_bound(Skills, name, {}, &Skill::Name);
  return found != Skills.end() && found->Name == name ? &*found : nullptr;
}

Discovered DiscoverSkillsFrom(const Context& ctx, const SkillSources& sources, Bodies bodies) {
  Discovered discovered;
  StringMap<Skill> winners;
  for (const SkillSource& source : sources) {
    for (Skill& skill : DiscoverWith(ctx, source, bodies)) {
      if (const Skill* winner = FindOrNull(winners, skill.Name)) {
        discovered.Shadowed.push_back(
            {skill.Name, skill.Source, skill.RelPath, winner->Source + ":" + winner->RelPath});
      } else {
        // Copied first, because moving the skill into the map would take the name away with it.
        std::string name = skill.Name;
        winners.emplace(std::move(name), std::move(skill));
      }
    }
  }
  discovered.Skills.reserve(winners.size());
  // Nothing is sorted here; the order that Find relies on is the map's own.
  for (auto& [name, skill] : winners) discovered.Skills.push_back(std::move(skill));
  return discovered;
}

std::vector<Skill> DiscoverWith(const Context& ctx, const SkillSource& source, Bodies bodies) {
  const std::shared_ptr<SkillSourceProvider> provider = ProviderFor(source.Kind);
  if (!provider) return {};
  return provider->Discover(ctx, source, bodies).value_or(std::vector<Skill>());
}

std::vector<Skill> WalkSkillRoot(std::string_view root, Bodies bodies, const SkillSource& source) {
  // Lstat does not follow links, so a root that is itself a link yields no skills.
  const Result<os::FileInfo> info = os::Lstat(root);
  if (!info || !info->IsDir()) return {};

  std::vector<Skill> skills;
  const auto collect = [&](std::string_view dir, std::string_view rel_path) {
    std::optional<Skill> skill = SkillIn(dir, rel_path, bodies, source);
    // A folder without a usable skill is searched further down, whereas a skill ends the search of
    // its folder.
    if (!skill) return os::WalkStep::kContinue;
    skills.push_back(*std::move(skill));
    return os::WalkStep::kSkipDir;
  };
  const StringSet excluded = Exclusions(source);
  const auto visit = [&](const os::WalkEntry& entry) {
    return IsSearched(entry, excluded) ? collect(entry.Path, entry.Relative) : os::WalkStep::kSkipDir;
  };
  // The root is tried on its own, with an empty relative path. Its answer is dropped, so a skill
  // there does not stop the walk below it.
  collect(root, "");
  os::Walk(root, visit, os::Unreadable::kSkip).Ignore();
  return skills;
}

Status EnsureSkillBody(const Context& ctx, const SkillSources& sources, Skill& skill) {
  if (!skill.PromptOnly || !IsBlank(skill.Body)) return {};
  // Gathered in a lambda so that an unknown library, a missing provider and a failed fetch all get
  // the same wrapping. The skill's body is assigned only on success.
  const auto fetch = [&]() -> Result<std::string> {
    const SkillSource* source = FindSource(sources, skill.Source);
    const std::shared_ptr<SkillSourceProvider> provider = source ? ProviderFor(source->Kind) : nullptr;
    if (!provider) return Errorf("library {} is not enabled", Quoted(skill.Source));
    return provider->Body(ctx, *source, skill);
  };
  skill.Body = TRY(fetch().Wrap("could not fetch the prompt-only skill {}", Quoted(skill.Name)));
  return {};
}

}  // namespace qv::skills
