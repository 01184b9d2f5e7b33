#include "artifacts/store/content.h"
#include "workflows/engine/engine.h"

namespace qv::workflows {
namespace {

// A step document is read only this far, whatever the blob's size.
constexpr size_t kMaxDocument = 5 * 1024 * 1024;

// A step output of these kinds is found by its path alone.
bool GenericKind(std::string_view kind) {
  return kind == "file" || kind == "data" || kind == "log" || kind == "patch" || kind == "final_message";
}

struct ArtifactRow {
  int64_t ID = 0;
  std::string LogicalPath;
  std::string SHA256;
};

}  // namespace

std::string WorkflowEngine::BlobText(std::string_view sha256) const {
  if (!Blobs) return "";
  return Blobs(sha256, kMaxDocument).Optional().value_or("");
}

std::optional<StepArtifactFound> WorkflowEngine::StepArtifact(const Context& ctx, int64_t task_id,
                                                              std::string_view kind,
                                                              std::string_view file) const {
  const std::string kind_used = GenericKind(kind) ? "" : std::string(kind);
  const std::optional<ArtifactRow> row =
      Pool->QueryOptional<ArtifactRow>(ctx, R"(
          SELECT id, logical_path, sha256 FROM artifacts
          WHERE task_id = $1 AND (($2 <> '' AND kind = $2) OR logical_path = $3) AND deleted_at IS NULL
          ORDER BY logical_path = $3 DESC, "primary" DESC, updated_at DESC, id DESC
          LIMIT 1)",
                                       task_id, kind_used, artifacts::store::CleanLogicalPath(file))
          .Optional()
          .value_or(std::nullopt);
  if (!row) return std::nullopt;
  return StepArtifactFound{.ID = row->ID, .LogicalPath = row->LogicalPath, .Text = BlobText(row->SHA256)};
}

Result<std::vector<StepPin>> PinStepArtifacts(const Context& ctx, db::Execer& db, int64_t workflow_id,
                                              const workflow::Step& step) {
  const std::string kind = step.Output && !GenericKind(step.Output->Kind) ? step.Output->Kind : "";
  const std::string file = artifacts::store::CleanLogicalPath(step.Output ? step.Output->File : "");
  return db.Query<StepPin>(ctx, R"(
      SELECT DISTINCT ON (vendor) artifact_id, vendor FROM (
        SELECT a.id AS artifact_id, CASE WHEN $5 THEN COALESCE(t.agent_vendor, '') ELSE '' END AS vendor,
               t.id AS task_id, a.logical_path = $4 AS exact, a."primary" AS main, a.updated_at
        FROM tasks t JOIN artifacts a ON a.task_id = t.id
        WHERE t.workflow_id = $1 AND t.workflow_phase = $2 AND (($3 <> '' AND a.kind = $3) OR a.logical_path = $4)
          AND a.deleted_at IS NULL) candidates
      ORDER BY vendor, task_id DESC, exact DESC, main DESC, updated_at DESC, artifact_id DESC)",
                           workflow_id, step.Key, kind, file, !step.Vendors.empty());
}

}  // namespace qv::workflows
