/*
 * Stores and serves the workflow templates in the workflow_templates table. Reads select one
 * shared column list into TemplateRow and pass through TemplateFromRow. Create and Update first
 * run Check, then write with a single statement that returns the new row, or no row when the name
 * is taken. Duplicate goes through Create, and so meets the same checks. Update, Duplicate and
 * Delete begin with Get, so an unknown id fails as not found before anything else is looked at.
 */
#include "workflows/templates/templates.h"

#include "base/text.h"
#include "base/utf8.h"
#include "workflows/core/errors.h"
#include "workflows/core/step_skill.h"

namespace qv::workflows {
namespace {

// Counted in UTF-8 characters, not bytes. A longer name is refused, whereas a longer description
// is cut.
constexpr size_t kMaxName = 64;
constexpr size_t kMaxDescription = 2000;

// Used by each SELECT and RETURNING here; the order is that of the fields in TemplateRow, so a new
// column belongs in both.
constexpr std::string_view kTemplateColumns = "id, name, description, builtin, steps, created_at, updated_at";

struct TemplateRow {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  bool Builtin = false;
  json::Raw Steps;
  Time CreatedAt;
  Time UpdatedAt;
};

// A steps column that is no valid definition, as one written by hand, reads as far as it can.
WorkflowTemplate TemplateFromRow(TemplateRow row) {
  WorkflowTemplate stored{.ID = row.ID,
                          .Name = std::move(row.Name),
                          .Description = std::move(row.Description),
                          .Builtin = row.Builtin,
                          .CreatedAt = row.CreatedAt,
                          .UpdatedAt = row.UpdatedAt};
  // The decode error is dropped on purpose, so one bad row does not make List fail for all the
  // others.
  json::DecodeInto(row.Steps.Text, stored.Steps).Ignore();
  return stored;
}

// Keeps a database error as it is and turns an absent row into kErrWorkflowNotFound.
Result<WorkflowTemplate> ReadOne(Result<std::optional<TemplateRow>> row) {
  std::optional<TemplateRow> found = TRY(std::move(row));
  if (!found) return kErrWorkflowNotFound;
  return TemplateFromRow(std::move(*found));
}

Error NameTaken(std::string_view name) {
  return Errorf("{}: a template named {} exists", kErrWorkflowInvalid, Quoted(name));
}

}  // namespace

Result<WorkflowTemplate> LoadWorkflowTemplate(const Context& ctx, db::Execer& db, int64_t id,
                                              std::string_view name) {
  // The name is not read when the id is above 0, which is why Get can pass a blank one.
  if (id > 0) {
    return ReadOne(db.QueryOptional<TemplateRow>(
        ctx, fmt::format("SELECT {} FROM workflow_templates WHERE id = $1", kTemplateColumns), id));
  }
  return ReadOne(db.QueryOptional<TemplateRow>(
      ctx, fmt::format("SELECT {} FROM workflow_templates WHERE name = $1", kTemplateColumns), name));
}

Result<std::vector<WorkflowTemplate>> WorkflowTemplates::List(const Context& ctx) {
  std::vector<TemplateRow> rows = TRY(pool_.Query<TemplateRow>(
      ctx, fmt::format("SELECT {} FROM workflow_templates ORDER BY builtin DESC, name", kTemplateColumns)));
  std::vector<WorkflowTemplate> templates;
  templates.reserve(rows.size());
  for (TemplateRow& row : rows) templates.push_back(TemplateFromRow(std::move(row)));
  return templates;
}

Result<WorkflowTemplate> WorkflowTemplates::Get(const Context& ctx, int64_t id) {
  return LoadWorkflowTemplate(ctx, pool_, id, "");
}

Result<WorkflowTemplates::Checked> WorkflowTemplates::Check(const Context& ctx, std::string_view name,
                                                            std::string_view description,
                                                            workflow::Definition steps) {
  Checked checked{.Name = std::string(Trim(name)), .Description = Cap(Trim(description), kMaxDescription)};
  const size_t length = utf8::Count(checked.Name);
  if (length < 1 || length > kMaxName) {
    return Errorf("{}: the name is 1 to {} characters", kErrWorkflowInvalid, kMaxName);
  }
  // Cleaning comes before validation, so the steps that are validated are the very ones that get
  // stored.
  workflow::Clean(steps);
  if (Status valid = workflow::Validate(steps); !valid) {
    return Errorf("{}: {}", kErrWorkflowInvalid, valid.error().Message());
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    // Skills are looked up once the definition is known to be valid. The message counts steps from
    // 1, so index 0 is reported as step 1.
    if (!StepSkill(ctx, pool_, steps[i])) {
      return Errorf("{}: step {} {}: the skill {} is not installed or disabled", kErrWorkflowInvalid, i + 1,
                    Quoted(steps[i].Key), Quoted(steps[i].Skill));
    }
  }
  checked.Steps = std::move(steps);
  return checked;
}

Result<WorkflowTemplate> WorkflowTemplates::Create(const Context& ctx, std::string_view name,
                                                   std::string_view description, workflow::Definition steps) {
  const Checked checked = TRY(Check(ctx, name, description, std::move(steps)));
  // The insert itself settles whether the name is free: on a conflict it does nothing and returns
  // no row. A separate lookup beforehand would let two callers both find the name free.
  std::optional<TemplateRow> row = TRY(pool_.QueryOptional<TemplateRow>(
      ctx,
      fmt::format(R"(INSERT INTO workflow_templates (name, description, steps) VALUES ($1, $2, $3)
                     ON CONFLICT (name) DO NOTHING RETURNING {})",
                  kTemplateColumns),
      checked.Name, checked.Description, json::Raw{json::Encode(checked.Steps)}));
  if (!row) return NameTaken(checked.Name);
  return TemplateFromRow(std::move(*row));
}

Result<WorkflowTemplate> WorkflowTemplates::Update(const Context& ctx, int64_t id, std::string_view name,
                                                   std::string_view description, workflow::Definition steps) {
  // Loaded first for its Builtin flag and present name, and so that an update without a row can be
  // read as a name conflict.
  const WorkflowTemplate stored = TRY(Get(ctx, id));
  const Checked checked = TRY(Check(ctx, name, description, std::move(steps)));
  // Compares the trimmed name, so " feature " still counts as the built-in's own name "feature".
  if (stored.Builtin && checked.Name != stored.Name) {
    return Errorf("{}: the built-in {} keeps its name", kErrWorkflowInvalid, Quoted(stored.Name));
  }
  // Setting customized from builtin marks a saved built-in and leaves the flag false on other
  // templates. The id test in the subquery lets a template be saved under the name it already has.
  std::optional<TemplateRow> row = TRY(pool_.QueryOptional<TemplateRow>(
      ctx,
      fmt::format(R"(UPDATE workflow_templates
                     SET name = $2, description = $3, steps = $4, customized = builtin, updated_at = NOW()
                     WHERE id = $1
                       AND NOT EXISTS (SELECT 1 FROM workflow_templates other WHERE other.name = $2 AND other.id <> $1)
                     RETURNING {})",
                  kTemplateColumns),
      id, checked.Name, checked.Description, json::Raw{json::Encode(checked.Steps)}));
  if (!row) return NameTaken(checked.Name);
  return TemplateFromRow(std::move(*row));
}

Result<WorkflowTemplate> WorkflowTemplates::Duplicate(const Context& ctx, int64_t id, std::string_view name) {
  const WorkflowTemplate source = TRY(Get(ctx, id));
  std::string copy_name(Trim(name));
  // The suffix counts towards the limit: a source name of 59 characters gives 64 and passes, one
  // of 60 gives 65 and is refused. A second unnamed copy of the same source fails as taken, since
  // no number is added.
  if (copy_name.empty()) copy_name = source.Name + " copy";
  return Create(ctx, copy_name, source.Description, source.Steps);
}

Status WorkflowTemplates::Delete(const Context& ctx, int64_t id) {
  const WorkflowTemplate stored = TRY(Get(ctx, id));
  if (stored.Builtin) {
    return Errorf("{}: {} is built in and cannot be deleted", kErrWorkflowNotAllowed, Quoted(stored.Name));
  }
  // The condition repeats the built-in check inside the statement, so the delete does not rest on
  // the earlier read alone.
  TRY(pool_.Exec(ctx, "DELETE FROM workflow_templates WHERE id = $1 AND NOT builtin", id));
  return {};
}

}  // namespace qv::workflows
