/*
 * Builds the settings of a new task and writes the task row. Loading starts from the built-in
 * defaults, whose backup is the stored system model, then lays a template's row over them.
 * Insertion is a separate step that takes the finished defaults inside a TaskInsert, so one load
 * can serve many inserts. Loading hides read errors behind the defaults, while insertion hands the
 * database's error to the caller.
 */
#include "intake/templates/templates.h"

#include <optional>
#include <string>
#include <tuple>

#include "backends/billing/billing.h"
#include "base/text.h"
#include "platform/settings/agents.h"

namespace qv::templates {
namespace {

// One `task_templates` row, with the fields in the order of the SELECT below. Each is optional so
// that a NULL column can be told from an empty string, a zero or false.
struct TemplateRow {
  std::optional<std::string> Vendor;
  std::optional<std::string> Model;
  std::optional<std::string> BackupVendor;
  std::optional<std::string> BackupModel;
  std::optional<std::string> GitFlow;
  std::optional<std::string> Mode;
  std::optional<int64_t> MaxTurns;
  std::optional<bool> SkipVerify;
  std::optional<std::string> Acceptance;
};

TaskDefaults BuiltIn(const Context& ctx, db::Execer* db) {
  TaskDefaults defaults;
  const settings::SystemLLMConfig system = settings::SystemLLMStored(ctx, db).Config;
  // An empty setting becomes an absent value, so the task row stores NULL and not an empty vendor
  // or model name.
  defaults.BackupVendor = NilIfEmpty(system.Vendor);
  defaults.BackupModel = NilIfEmpty(system.Model);
  // The mode goes through billing even without a template, so both paths store a mode chosen by
  // the same function.
  defaults.Mode = billing::NewTaskMode("");
  return defaults;
}

}  // namespace

TaskDefaults LoadTaskDefaults(const Context& ctx, db::Execer* db, std::optional<int64_t> template_id) {
  TaskDefaults defaults = BuiltIn(ctx, db);
  if (!template_id || db == nullptr) return defaults;
  const Result<std::optional<TemplateRow>> row = db->QueryOptional<TemplateRow>(ctx, R"(
      SELECT agent_vendor, claude_model, backup_vendor, backup_model, git_flow, claude_mode, max_turns,
             skip_verify, acceptance
      FROM task_templates WHERE id = $1)",
                                                                                *template_id);
  // A failed query and an absent row end alike, and the error is dropped. This suits a read made
  // outside a transaction: in PostgreSQL a failed statement inside one would make the caller's
  // later statements fail too.
  if (!row || !*row) return defaults;
  const TemplateRow& t = **row;
  // Where a column is NULL, value_or gives back what the field already holds: a NULL git_flow
  // leaves "branch".
  defaults.Vendor = t.Vendor.value_or(defaults.Vendor);
  // The built-in model is absent as well, so copying a NULL changes nothing; the same goes for
  // MaxTurns below.
  defaults.Model = t.Model;
  defaults.BackupVendor = t.BackupVendor;
  defaults.BackupModel = t.BackupModel;
  defaults.GitFlow = t.GitFlow.value_or(defaults.GitFlow);
  if (t.Mode) defaults.Mode = billing::NewTaskMode(*t.Mode);
  defaults.MaxTurns = t.MaxTurns;
  defaults.SkipVerify = t.SkipVerify.value_or(defaults.SkipVerify);
  defaults.Acceptance = t.Acceptance.value_or(defaults.Acceptance);
  return defaults;
}

Result<int64_t> InsertTaskFromTemplate(const Context& ctx, db::Execer& tx, const TaskInsert& task) {
  const TaskDefaults& d = task.Defaults;
  // The arguments are bound by position, $1 to $20, so the column list, the placeholders and the
  // arguments must change together. Priorities 1 to 4 pass and 0 or 5 becomes 3. Empty skill
  // parameters are bound as NULL, because an empty string is not valid JSON and the jsonb cast
  // would refuse it.
  return tx.QueryOne<int64_t>(ctx, R"(
      INSERT INTO tasks (repo_id, task_key, title, description, acceptance, priority, status, agent_vendor,
                         claude_model, backup_vendor, backup_model, git_flow, claude_mode, max_turns, skip_verify,
                         created_by, task_type, labels, skill_id, skill_params, skill_ids)
      VALUES ($1, $2, $3, $4, $5, $6, 'pending', $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18,
              $19::jsonb, $20)
      RETURNING id)",
                              task.RepoID, task.TaskKey, task.Title, task.Description,
                              task.Acceptance.empty() ? d.Acceptance : task.Acceptance,
                              task.Priority >= 1 && task.Priority <= 4 ? task.Priority : int64_t{3}, d.Vendor,
                              d.Model, d.BackupVendor, d.BackupModel, d.GitFlow, d.Mode, d.MaxTurns,
                              d.SkipVerify, task.CreatedBy,
                              task.TaskType.empty() ? std::string("coding") : task.TaskType, task.Labels,
                              task.SkillID, NilIfEmpty(task.SkillParams), task.SkillIDs);
}

}  // namespace qv::templates
