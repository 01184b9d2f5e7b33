#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "skills/format/skill.h"
#include "skills/scan/report.h"

// Reading the table `skills`, and the changes to it that are not a registration.
namespace qv::skills {

// What the table knows of a skill that its files do not.
struct SkillState {
  int64_t ID = 0;
  bool Enabled = true;
  std::string ScanStatus{kScanUnknown};
  json::Raw Scan;
  std::optional<double> EvalPassRate;
  std::optional<Time> EvalRunAt;
};

struct SkillRow {
  Skill Cached;  // As last registered, without folder or library.
  SkillState State;
};

// By name. A row that cannot be read is left out.
Result<std::vector<SkillRow>> ListSkillRows(const Context& ctx, db::Execer& db);

// Whether there was such a row.
Result<bool> DeleteSkillRow(const Context& ctx, db::Execer& db, std::string_view name);

// False when there is no row or it cannot be read.
bool IsSkillDisabled(const Context& ctx, db::Execer& db, std::string_view name);

struct EnableOutcome {
  int64_t Updated = 0;
  std::vector<std::string> RefusedBlocked;

  static void Fields(auto& self, auto&& field) {
    field("updated", self.Updated);
    field("refused_blocked", self.RefusedBlocked, json::kNullIfEmpty);
  }
};

// A skill whose scan blocks is never enabled.
Result<EnableOutcome> SetSkillsEnabled(const Context& ctx, db::Execer& db,
                                       const std::vector<std::string>& names, bool enabled);

Status RecordExport(const Context& ctx, db::Execer& db, const Skill& skill);

// The next two reach a row only while it is that library's, never that of a skill which shadows this one.
// `source_id` is 0 for a built-in library.
Status RecordEval(const Context& ctx, db::Execer& db, std::string_view name, int64_t source_id,
                  double pass_rate);

struct RowFacts {
  std::optional<double> EvalPassRate;
  std::string LastExportVersion;
};

// Empty when `db` is null or the row cannot be read.
RowFacts SkillRowFacts(const Context& ctx, db::Execer* db, std::string_view name, int64_t source_id);

}  // namespace qv::skills
