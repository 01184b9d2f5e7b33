/*
 * Holds the fixed list of server templates and finds one by its id. The list is built on the first
 * call to Presets and never changes afterwards, so the pointers that FindPreset returns stay good
 * until the program exits.
 */
#include "mcp/mcpreg/policy/presets.h"

#include <algorithm>

#include "base/text.h"

namespace qv::mcpreg {
namespace {

// The first match wins, so the checks run from most to least harmful: "jira_get_link_types"
// contains both "_link" and "_get" and comes out as kWrite. No match leaves the decision to the
// caller.
std::optional<ToolClass> AtlassianRule(std::string_view tool) {
  const std::string name = ToLower(tool);
  if (!name.starts_with("jira_") && !name.starts_with("confluence_")) return std::nullopt;
  if (ContainsAnyOf(name, {"_delete", "_remove"})) return ToolClass::kWritable;
  if (ContainsAnyOf(name,
                    {"_create", "_update", "_add", "_transition", "_link", "_upload", "_batch", "_edit"})) {
    return ToolClass::kWrite;
  }
  if (ContainsAnyOf(name, {"_get", "_search", "_list", "_download", "_read"})) return ToolClass::kRead;
  return std::nullopt;
}

// The rule calls every tool a read, but Classify looks at the name first, so a "purgeCache" would
// still be writable.
Preset Context7() {
  return {.ID = std::string(kPresetContext7),
          .DefaultName = "context7",
          .DisplayName = "Context7 docs",
          .Description = "Up-to-date library documentation lookups.",
          .Transport = std::string(kStdio),
          .Command = "npx",
          .Args = {"-y", "@upstash/context7-mcp"},
          .Rule = [](std::string_view) { return std::optional(ToolClass::kRead); }};
}

Preset Atlassian() {
  Preset preset{.ID = "atlassian",
                .DefaultName = "atlassian",
                .DisplayName = "Jira / Confluence",
                .Description =
                    "Live Jira and Confluence lookups (mcp-atlassian, API-token auth). Ticket import "
                    "stays with Integrations.",
                .Transport = std::string(kStdio),
                .Command = "uvx",
                .Args = {"mcp-atlassian"},
                .SecretHints = {{"JIRA_URL", "https://<site>.atlassian.net"},
                                {"JIRA_USERNAME", "account e-mail"},
                                {"JIRA_API_TOKEN", "Atlassian API token"},
                                {"CONFLUENCE_URL", "https://<site>.atlassian.net/wiki"},
                                {"CONFLUENCE_USERNAME", "account e-mail"},
                                {"CONFLUENCE_API_TOKEN", "Atlassian API token"}},
                .Rule = AtlassianRule};
  // Each hint gets a matching variable, as in JIRA_URL = "global/JIRA_URL", so a name added to
  // SecretHints needs no second entry in Env.
  for (const std::string& name : Keys(preset.SecretHints)) preset.Env[name] = "global/" + name;
  return preset;
}

// It sets no Rule, which leaves Classify with the tool's name and hints.
Preset Custom() {
  return {.ID = std::string(kPresetCustom),
          .DisplayName = "Custom server",
          .Description =
              "Any stdio or streamable-HTTP MCP server. Tools are classified from their annotations "
              "and start allowed.",
          .Transport = std::string(kHttp)};
}

}  // namespace

const std::vector<Preset>& Presets() {
  // A local static is initialised once, even when several threads make the first call together.
  static const std::vector<Preset> kPresets = {Context7(), Atlassian(), Custom()};
  return kPresets;
}

const Preset* FindPreset(std::string_view id) {
  const auto found = std::ranges::find(Presets(), id, &Preset::ID);
  return found == Presets().end() ? nullptr : &*found;
}

}  // namespace qv::mcpreg
