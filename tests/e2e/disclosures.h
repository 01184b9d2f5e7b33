#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db.h"
#include "platform/httpapi/router.h"
#include "support/database.h"

namespace qv::test {

// All that a person or a program could read, by where it was found: "file logs/A-1.log", "table tasks",
// "GET /internal/tasks/A-1".
using Disclosures = std::map<std::string, std::string>;

// The targets of the worker's GET routes of the given access levels, for each set of `values`, with the
// values for the placeholders that they name and 1 for any other; sorted, each once.
std::vector<std::string> RouteTargets(db::Pool& pool, const std::vector<httpapi::Access>& levels,
                                      const std::vector<std::map<std::string_view, std::string>>& values);

// Adds every file below `root` as `label`, a space and its relative path, unless `skip` holds for that path.
void AddFiles(Disclosures& found, std::string_view label, std::string_view root,
              const std::function<bool(std::string_view relative)>& skip = {});

// Adds every git repository below `root`, a mirror or a checkout, as `label`, a space and its relative path:
// the commits, with their messages and changes, that any of its refs, reflogs or worktrees' HEADs reaches,
// and every object of its store, which git keeps for weeks after nothing reaches it.
void AddRepositories(Disclosures& found, std::string_view label, std::string_view root);

// Adds the rows of every table of the public schema as text, as "table <name>".
void AddTables(Disclosures& found, const Database& db);

// Each place that holds `needle`, with up to 120 bytes before it and 60 after.
std::vector<std::string> Sightings(const Disclosures& found, std::string_view needle);

}  // namespace qv::test
