#include "backends/vendors/registry.h"

#include <string>
#include <string_view>
#include <vector>

#include "api/tasks/handlers.h"
#include "backends/vendors/models.h"
#include "backends/vendors/pi/config.h"
#include "platform/catalog/models.h"
#include "platform/settings/agents.h"

namespace qv::api::tasks {
namespace {

std::vector<catalog::ModelEntry> ModelsOf(const Context& ctx, db::Execer* db, std::string_view vendor) {
  if (vendor == catalog::kPi) return vendors::PiModelEntries(settings::ReadPiEndpoints(ctx, db));
  return catalog::Models(vendor);
}

json::Object Priority(int value, std::string_view label) { return {{"value", value}, {"label", label}}; }

}  // namespace

Reply AgentRegistry(const Deps& deps, const Request& request) {
  std::vector<vendors::VendorEntry> entries;
  json::Object aliases;
  for (const std::string_view vendor : catalog::kVendors) {
    entries.push_back({.ID = std::string(vendor),
                       .Label = vendors::VendorLabel(vendor),
                       .Models = ModelsOf(request.Ctx, deps.Pool, vendor)});
    aliases.Set(vendor, vendors::LatestAliases(vendor));
  }
  const json::Array priorities{Priority(1, "critical"), Priority(2, "high"), Priority(3, "medium"),
                               Priority(4, "low")};
  return WriteJSON(200,
                   {{"vendors", entries},
                    {"model_aliases", aliases},
                    {"task_types", json::Array{"coding", "test", "script", "skill", "research", "admin"}},
                    {"git_flows", json::Array{"branch", "commit", "patch", "untracked"}},
                    {"billing_modes", json::Array{"max", "api"}},
                    {"priorities", priorities}});
}

}  // namespace qv::api::tasks
