#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/collections.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "skills/library/discovery.h"

namespace qv::skills {

// What a kit is chosen from: the rows of the table `skills` and what the enabled libraries offer.
struct Inventory {
  StringMap<int64_t> IDs;
  std::map<int64_t, std::string> Names;
  StringSet Enabled;
  SkillSources Sources;
  Discovered Offered;  // With bodies.
};

Result<Inventory> LoadInventory(const Context& ctx, db::Execer& db);

}  // namespace qv::skills
