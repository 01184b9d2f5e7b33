/*
 * Reports how many skills the enabled libraries offer, and which skills the agent programs would
 * pick up by themselves from folders on the host. The catalog check is informational and gives Ok
 * whether the catalog is on or off. The host check lists the visible subfolders of the known skill
 * folders and warns as soon as one has any.
 */
#include <fmt/format.h>

#include "backends/vendors/claude/claude.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/settings/store.h"
#include "setup/sections.h"
#include "skills/library/discovery.h"

namespace qv::setup {
namespace {

SetupCheck CatalogCheck(const Context& ctx, db::Pool* pool) {
  // Just the number of skills is needed, so the bodies are dropped during discovery.
  const size_t count =
      skills::DiscoverSkillsFrom(ctx, skills::LoadSkillSources(ctx, pool), skills::Bodies::kDrop)
          .Skills.size();
  const std::string_view state =
      settings::GetBool(ctx, pool, "skills_catalog_enabled", false)
          ? "on — every run is offered the model-invoked ones its repository allows"
          : "off — agents only see skills a task calls or attaches";
  return Topic{"skills_catalog", "Skill catalog"}.Ok(
      fmt::format("{} skills across the enabled libraries; the catalog is {}", count, state), "/skills");
}

// The folders in which the agent programs find skills by themselves, by label.
StringMap<std::string> HostSkillDirs() {
  const Result<std::string> home = os::HomeDir();
  if (!home) return {};
  const std::string claude_dir = vendors::ClaudeConfigDir().value_or("");
  return {{"codex (/etc/codex/skills)", "/etc/codex/skills"},
          {"claude (~/.claude/skills)", path::Join(claude_dir, "skills")},
          {"codex/antigravity (~/.agents/skills)", path::Join(*home, ".agents", "skills")}};
}

std::vector<std::string> VisibleFolders(std::string_view dir) {
  std::vector<std::string> names;
  // A folder that is absent or cannot be read counts as empty, so a host without one of these
  // programs causes no error.
  for (const os::DirEntry& entry : os::ReadDir(dir).value_or(std::vector<os::DirEntry>())) {
    // Plain files and names that start with a dot are passed over; a folder's name stands for a
    // skill, and its content is not looked at.
    if (entry.IsDir() && !entry.Name.starts_with('.')) names.push_back(entry.Name);
  }
  return names;
}

SetupCheck HostSkillsCheck() {
  std::vector<std::string> items;
  for (const auto& [label, dir] : HostSkillDirs()) {
    if (const auto names = VisibleFolders(dir); !names.empty()) {
      // Folders "pdf" and "xlsx" under one label become "label: pdf, xlsx"; the labels are later
      // joined with semicolons.
      items.push_back(label + ": " + Join(names, ", "));
    }
  }
  const Topic topic{"host_skills", "User-level skills"};
  if (items.empty()) return topic.Ok("none — agents see only the skills a run installs");
  return topic.Warn(
      fmt::format("every agent run also sees {} — not in the catalog and not recorded in the usage ledger",
                  Join(items, "; ")),
      "Remove them from the worker's home directory, or add the folder as a skill library so its use is "
      "visible.");
}

}  // namespace

Checks SkillChecks(const Context& ctx, const Installation& site) {
  return {CatalogCheck(ctx, site.Pool), HostSkillsCheck()};
}

}  // namespace qv::setup
