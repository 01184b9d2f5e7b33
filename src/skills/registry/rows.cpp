/*
 * Reads rows of the table into SkillRow values and makes small, targeted updates to them. A
 * listing runs in two steps: StoredRow takes the columns as the database gives them, then Decoded
 * turns the packed ones into the fields of a Skill. The updates are single statements keyed by
 * name, and those for evaluations also check which library owns the row. Nothing is cached here,
 * so each call sees the table as it is at that moment.
 */
#include "skills/registry/rows.h"

#include <utility>

#include "skills/format/frontmatter.h"

namespace qv::skills {
namespace {

// The columns are read by position, so their order must match StoredRow::Columns. A NULL domain
// reads as an empty string and a NULL version as 1.
constexpr std::string_view kListRows = R"(
    SELECT name, description, COALESCE(domain, ''), COALESCE(version, '1'), git, body, user_invoked,
           argument_hint, NOT store_on_disk, vendors, parameters, origin,
           id, enabled, scan_status, scan_report, eval_pass_rate::float8, eval_run_at
    FROM skills ORDER BY name)";

// Holds vendors, parameters and origin in their stored form until Decoded unpacks them.
struct StoredRow {
  SkillRow Row;
  std::string Vendors;
  json::Raw Params;
  json::Raw Origin;

  static void Columns(auto& self, auto&& read) {
    auto& skill = self.Row.Cached;
    auto& state = self.Row.State;
    // PromptOnly receives NOT store_on_disk, so the flag has the opposite sense in the table.
    read(skill.Name, skill.Description, skill.Domain, skill.Version, skill.Git, skill.Body, skill.UserInvoked,
         skill.ArgumentHint, skill.PromptOnly, self.Vendors, self.Params, self.Origin, state.ID,
         state.Enabled, state.ScanStatus, state.Scan, state.EvalPassRate, state.EvalRunAt);
  }
};

SkillRow Decoded(StoredRow stored) {
  Skill& skill = stored.Row.Cached;
  skill.Vendors = SplitList(stored.Vendors);
  skill.Params = DecodeSkillParams(stored.Params.Text);
  // An origin that does not decode costs the row only its origin; the skill is still listed.
  json::DecodeInto(stored.Origin.Text, skill.Origin).Ignore();
  // The move is spelled out because a member of a parameter is not moved implicitly on return.
  return std::move(stored.Row);
}

}  // namespace

Result<std::vector<SkillRow>> ListSkillRows(const Context& ctx, db::Execer& db) {
  const db::Rows rows = TRY(db.QueryRows(ctx, kListRows));
  std::vector<SkillRow> listed;
  listed.reserve(rows.Size());
  for (StoredRow& stored : rows.Readable<StoredRow>()) listed.push_back(Decoded(std::move(stored)));
  return listed;
}

Result<bool> DeleteSkillRow(const Context& ctx, db::Execer& db, std::string_view name) {
  return TRY(db.Exec(ctx, "DELETE FROM skills WHERE name = $1", name)) > 0;
}

bool IsSkillDisabled(const Context& ctx, db::Execer& db, std::string_view name) {
  return db.QueryOne<bool>(ctx, "SELECT NOT enabled FROM skills WHERE name = $1", name).value_or(false);
}

Result<EnableOutcome> SetSkillsEnabled(const Context& ctx, db::Execer& db,
                                       const std::vector<std::string>& names, bool enabled) {
  EnableOutcome outcome;
  // One statement serves both directions: when disabling, the last condition holds for blocked
  // rows too. With b blocked, enabling a and b updates 1 row and disabling them updates 2.
  outcome.Updated = TRY(db.Exec(ctx,
                                "UPDATE skills SET enabled = $2, updated_at = now() "
                                "WHERE name = ANY($1) AND NOT ($2 AND scan_status = 'blocked')",
                                names, enabled));
  if (!enabled) return outcome;
  Result<std::vector<std::string>> blocked = db.Query<std::string>(
      ctx, "SELECT name FROM skills WHERE name = ANY($1) AND scan_status = 'blocked' ORDER BY name", names);
  // The update has already run by now, so a failure to read the refused names is not returned as
  // an error; the list just stays empty.
  if (blocked) outcome.RefusedBlocked = *std::move(blocked);
  return outcome;
}

Status RecordExport(const Context& ctx, db::Execer& db, const Skill& skill) {
  // Merging with || replaces this one key and keeps the others in meta. A name without a row
  // changes nothing and still succeeds.
  TRY(db.Exec(ctx,
              "UPDATE skills SET meta = meta || jsonb_build_object('last_export_version', $2::text) "
              "WHERE name = $1",
              skill.Name, skill.Version));
  return {};
}

Status RecordEval(const Context& ctx, db::Execer& db, std::string_view name, int64_t source_id,
                  double pass_rate) {
  // A built-in library has NULL in source_id, which COALESCE turns into the 0 that callers pass.
  TRY(db.Exec(ctx,
              "UPDATE skills SET eval_pass_rate = $3, eval_run_at = now() "
              "WHERE name = $1 AND COALESCE(source_id, 0) = $2",
              name, source_id, pass_rate));
  return {};
}

RowFacts SkillRowFacts(const Context& ctx, db::Execer* db, std::string_view name, int64_t source_id) {
  if (db == nullptr) return {};
  return db
      ->QueryOne<RowFacts>(ctx,
                           "SELECT eval_pass_rate::float8, COALESCE(meta->>'last_export_version', '') "
                           "FROM skills WHERE name = $1 AND COALESCE(source_id, 0) = $2",
                           name, source_id)
      .value_or(RowFacts());
}

}  // namespace qv::skills
