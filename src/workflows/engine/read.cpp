/*
 * Loads workflows from the database and turns their rows into records. Get and LoadPhase both
 * select the list from WorkflowColumns, the row types take the values by position, and FromRow
 * decodes the JSON columns. JSON that cannot be decoded doesn't fail a load, whereas a query error
 * goes back to the caller through TRY. A null Pool gives the same error as an absent row.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "workflows/core/errors.h"
#include "workflows/engine/engine.h"
#include "workflows/engine/rows.h"

namespace qv::workflows {
namespace {

template <class T>
T DecodeOrEmpty(const json::Raw& raw) {
  T value{};
  // Empty text skips the decoder, and the reset after a failed decode keeps half-filled values
  // from getting out.
  if (!raw.Text.empty() && !json::DecodeInto(raw.Text, value)) value = T{};
  return value;
}

struct PhaseRow {
  WorkflowRow Flow;
  int64_t TaskID = 0;
  std::string TaskKey;
  std::string TaskStatus;
  std::string Phase;
  bool Latest = false;

  static void Columns(auto& self, auto&& read) {
    // These five follow the workflow's own columns, in the order in which LoadPhase selects them.
    WorkflowRow::Columns(self.Flow, read, self.TaskID, self.TaskKey, self.TaskStatus, self.Phase,
                         self.Latest);
  }
};

}  // namespace

std::string WorkflowColumns(std::string_view alias) {
  // Same order as the reads in WorkflowRow::Columns; a change to one needs the same change in the
  // other.
  static constexpr std::string_view kColumns[] = {
      "id",      "key",    "title",      "description",   "repo_id",    "template",   "template_id",
      "options", "status", "definition", "status_detail", "created_at", "updated_at", "state"};
  std::vector<std::string> columns;
  for (std::string_view column : kColumns) {
    // Alias "w" gives "w.id, w.key, ...", which the join in LoadPhase needs because tasks has an
    // id and a status too.
    columns.push_back(alias.empty() ? std::string(column) : fmt::format("{}.{}", alias, column));
  }
  return Join(columns, ", ");
}

Workflow FromRow(const WorkflowRow& row) {
  Workflow flow{.ID = row.ID,
                .Key = row.Key,
                .Title = row.Title,
                .Description = row.Description,
                .RepoID = row.RepoID,
                .Template = row.Template,
                .TemplateID = row.TemplateID,
                .Options = DecodeOrEmpty<WorkflowOptions>(row.Options),
                .Status = row.Status,
                .Definition = DecodeOrEmpty<workflow::Definition>(row.Definition),
                .CreatedAt = row.CreatedAt,
                .UpdatedAt = row.UpdatedAt,
                .State = DecodeOrEmpty<WorkflowState>(row.State)};
  if (!row.StatusDetail.Text.empty()) {
    // Anything but a JSON object leaves StatusDetail unset.
    if (Result<json::Value> detail = json::Parse(row.StatusDetail.Text); detail && detail->IsObject()) {
      flow.StatusDetail = detail->Members();
    }
  }
  return flow;
}

Result<Workflow> WorkflowEngine::Get(const Context& ctx, int64_t id) const {
  if (Pool == nullptr) return kErrWorkflowNotFound;
  const std::optional<WorkflowRow> row = TRY(Pool->QueryOptional<WorkflowRow>(
      ctx, fmt::format("SELECT {} FROM workflows WHERE id = $1", WorkflowColumns()), id));
  if (!row) return kErrWorkflowNotFound;
  return FromRow(*row);
}

Result<std::pair<PhaseTask, Workflow>> WorkflowEngine::LoadPhase(const Context& ctx, int64_t task_id) const {
  if (Pool == nullptr) return kErrWorkflowNotFound;
  // The inner join drops a task without a workflow, so that one ends as not found. Latest compares
  // ids within the workflow: of tasks 4, 7 and 9, only 9 has it true.
  const std::optional<PhaseRow> row = TRY(Pool->QueryOptional<PhaseRow>(
      ctx,
      fmt::format(R"(SELECT {}, t.id, t.task_key, COALESCE(t.status, ''), COALESCE(t.workflow_phase, ''),
                            NOT EXISTS (SELECT 1 FROM tasks later WHERE later.workflow_id = t.workflow_id
                                                                    AND later.id > t.id)
                     FROM tasks t JOIN workflows w ON w.id = t.workflow_id
                     WHERE t.id = $1)",
                  WorkflowColumns("w")),
      task_id));
  if (!row) return kErrWorkflowNotFound;
  return std::pair{PhaseTask{.ID = row->TaskID,
                             .Key = row->TaskKey,
                             .Status = row->TaskStatus,
                             .Phase = row->Phase,
                             .Latest = row->Latest},
                   FromRow(row->Flow)};
}

}  // namespace qv::workflows
