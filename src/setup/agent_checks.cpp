#include <algorithm>

#include <fmt/format.h>

#include "backends/llm/llm.h"
#include "backends/vendors/registry.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/settings/store.h"
#include "setup/sections.h"
#include "skills/library/discovery.h"

namespace qv::setup {
namespace {

struct Provider {
  const vendors::Backend& Backend;
  std::optional<std::string_view> KeySource;
  bool Installed = false;

  bool Usable() const { return Installed || KeySource; }
};

Provider FindProvider(const Installation& site, std::string_view vendor) {
  const vendors::Backend& backend = vendors::Get(vendor);
  return {.Backend = backend,
          .KeySource = backend.APIKeyEnv().empty() ? std::nullopt : site.ValueSource(backend.APIKeyEnv()),
          .Installed = backend.IsAvailable()};
}

SetupCheck VendorCheck(const Provider& provider) {
  const std::string& vendor = provider.Backend.Vendor();
  const std::string& program = provider.Backend.CLIBin();
  const std::string& key = provider.Backend.APIKeyEnv();
  const Topic topic{"vendor_" + vendor, vendors::VendorLabel(vendor)};
  if (provider.Installed && provider.KeySource) {
    return topic.Ok(fmt::format("{} installed, {} set (from {}) — usable in both billing modes", program, key,
                                *provider.KeySource));
  }
  if (provider.Installed) {
    return topic.Ok(
        fmt::format("{} installed, no {} — usable in billing mode `max` (the CLI's own subscription login)",
                    program, key));
  }
  if (provider.KeySource) {
    return topic.Warn(
        fmt::format("{} set (from {}) but the {} CLI is not installed — the worker installs it on first use "
                    "when it has egress",
                    key, *provider.KeySource, program));
  }
  return topic.Warn(
      fmt::format("no {} and no {} CLI", key, program),
      "Set the key on the Settings page, or log the CLI into its subscription on the worker host "
      "and use billing mode `max`.",
      "/settings");
}

SetupCheck SystemLLMCheck(const Context& ctx, const Installation& site) {
  const Topic topic{"system_llm", "System LLM"};
  const settings::SystemLLMConfig chosen = llm::ReadSystemLLM(ctx, site.Pool);
  const std::string choice = fmt::format("{} / {}, billing {}", chosen.Vendor, chosen.Model, chosen.Mode);
  if (FindProvider(site, chosen.Vendor).Usable()) return topic.Ok(choice);
  return topic.Missing(
      choice +
          " — but that vendor has neither an API key nor its CLI installed, so this panel and "
          "every system-LLM call will fail",
      "Point Settings → System LLM at a vendor that is configured, or configure this one.", "/settings");
}

SetupCheck CatalogCheck(const Context& ctx, db::Pool* pool) {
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
  const std::string claude_dir = Or(os::Getenv("CLAUDE_CONFIG_DIR"), path::Join(*home, ".claude"));
  return {{"codex (/etc/codex/skills)", "/etc/codex/skills"},
          {"claude (~/.claude/skills)", path::Join(claude_dir, "skills")},
          {"codex/antigravity (~/.agents/skills)", path::Join(*home, ".agents", "skills")}};
}

std::vector<std::string> VisibleFolders(std::string_view dir) {
  std::vector<std::string> names;
  for (const os::DirEntry& entry : os::ReadDir(dir).value_or(std::vector<os::DirEntry>())) {
    if (entry.IsDir() && !entry.Name.starts_with('.')) names.push_back(entry.Name);
  }
  return names;
}

SetupCheck HostSkillsCheck() {
  std::vector<std::string> items;
  for (const auto& [label, dir] : HostSkillDirs()) {
    if (const auto names = VisibleFolders(dir); !names.empty())
      items.push_back(label + ": " + Join(names, ", "));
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

Checks ProviderChecks(const Context& ctx, const Installation& site) {
  const auto providers =
      Transform(catalog::kVendors, [&](std::string_view vendor) { return FindProvider(site, vendor); });
  Checks checks = Transform(providers, VendorCheck);
  if (std::ranges::none_of(providers, &Provider::Usable)) {
    checks.push_back(Topic{"vendor_any", "At least one vendor"}.Missing(
        "no vendor is usable — every task would fail at spawn time",
        "Configure one: an API key for the vendor you have, or its CLI logged in on the worker host.",
        "/settings"));
  }
  checks.push_back(SystemLLMCheck(ctx, site));
  return checks;
}

Checks SkillChecks(const Context& ctx, const Installation& site) {
  return {CatalogCheck(ctx, site.Pool), HostSkillsCheck()};
}

}  // namespace qv::setup
