#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"
#include "skills/format/skill.h"
#include "skills/library/discovery.h"
#include "skills/scan/report.h"

// Writing skills into the table `skills`, one row for each name. Registration never deletes a row and never
// enables a disabled one; it disables a skill whose scan blocks. With a null `db` nothing is written.
namespace qv::skills {

// For an untrusted skill a scan that newly warns disables it too.
enum class Provenance { kTrusted, kUntrusted };

// What the enabled libraries offer, with bodies.
Discovered DiscoverAll(const Context& ctx, db::Execer* db);

// Refreshes the index skill, then scans and registers every discovered skill and returns their number. A
// skill that cannot be stored does not hold up the others; the first such failure is returned.
Result<int64_t> SyncSkillRows(const Context& ctx, db::Execer* db, const logging::Logger& log);

// When the skill cannot be stored, the row that it has already still takes the scan.
Status UpsertScannedSkillRow(const Context& ctx, db::Execer* db, const logging::Logger& log, ScanReport scan,
                             const Skill& skill, Provenance provenance);

// Scans and registers a skill that the operator wrote.
Status UpsertSkillRow(const Context& ctx, db::Execer* db, const logging::Logger& log, const Skill& skill);

// SyncSkillRows with its outcome logged. It does nothing without a database.
void SyncSkillsOnBoot(const Context& ctx, db::Execer* db, const logging::Logger& log);

}  // namespace qv::skills
