/*
 * Gathers the choices for filing a task into one JSON answer: vendors with their models, model
 * aliases, task types, git flows, billing modes and priorities. The vendors are walked in the
 * order of the catalog, and Pi is the one vendor whose models need the settings in the database.
 */
#include "backends/vendors/registry.h"

#include <string>
#include <string_view>
#include <vector>

#include "api/priorities.h"
#include "api/tasks/handlers.h"
#include "backends/vendors/models.h"
#include "backends/vendors/pi/config.h"
#include "platform/catalog/models.h"
#include "platform/db/outage_watch.h"
#include "platform/settings/agents.h"

namespace qv::api::tasks {
namespace {

// Pi's models come from its saved endpoints; a database that cannot be read gives Pi none, and the rest of
// the registry is still the answer.
std::vector<catalog::ModelEntry> ModelsOf(const Context& ctx, db::Execer* db, std::string_view vendor) {
  if (vendor != catalog::kPi) return catalog::Models(vendor);
  // The watch begins before the settings are read and is told of survival after it, so the read
  // has to stay between the two.
  db::OutageWatch outage;
  std::vector<catalog::ModelEntry> models = vendors::PiModelEntries(settings::ReadPiEndpoints(ctx, db));
  outage.Survived();
  return models;
}

json::Array Priorities() {
  json::Array priorities;
  for (const std::string_view label : kPriorityLabels) {
    // The size is read before the entry is added, so the first label gets the value 1. Reordering
    // the labels would therefore renumber the priorities.
    priorities.emplace_back(json::Object{{"value", priorities.size() + 1}, {"label", label}});
  }
  return priorities;
}

}  // namespace

Reply AgentRegistry(const Deps& deps, const Request& request) {
  std::vector<vendors::VendorEntry> entries;
  json::Object aliases;
  for (const std::string_view vendor : catalog::kVendors) {
    entries.push_back({.ID = std::string(vendor),
                       .Label = vendors::VendorLabel(vendor),
                       .Models = ModelsOf(request.Ctx, deps.Pool, vendor)});
    // Set for a vendor without aliases too, so a client finds an empty list there.
    aliases.Set(vendor, vendors::LatestAliases(vendor));
  }
  return WriteJSON(200,
                   {{"vendors", entries},
                    {"model_aliases", aliases},
                    {"task_types", json::Array{"coding", "test", "script", "skill", "research", "admin"}},
                    {"git_flows", json::Array{"branch", "commit", "patch", "untracked"}},
                    {"billing_modes", json::Array{"max", "api"}},
                    {"priorities", Priorities()}});
}

}  // namespace qv::api::tasks
