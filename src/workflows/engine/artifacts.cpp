/*
 * Finds the documents that workflow steps produce and reads their text from blob storage. One
 * lookup serves the gate for a single task, another picks the artifacts of a whole step, and the
 * allowlist follows the pins stored on a task back to the documents that name its files. All three
 * queries skip deleted artifacts.
 */
#include "artifacts/store/content.h"
#include "base/collections.h"
#include "workflows/artifactgate/contract.h"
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

// A missing reader and a failed read both give empty text, so a caller can't tell them from an
// empty document.
std::string WorkflowEngine::BlobText(std::string_view sha256) const {
  if (!Blobs) return "";
  return Blobs(sha256, kMaxDocument).Optional().value_or("");
}

std::optional<StepArtifactFound> WorkflowEngine::StepArtifact(const Context& ctx, int64_t task_id,
                                                              std::string_view kind,
                                                              std::string_view file) const {
  // An empty kind switches off the kind match in the query; otherwise a step with kind "log" could
  // take any log of the task.
  const std::string kind_used = GenericKind(kind) ? "" : std::string(kind);
  // An exact path outranks a mere kind match, then comes the primary artifact, then the latest
  // update. A failed query counts as no artifact.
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
  // The artifact counts as found even if its blob can't be read; the gate then checks empty text.
  return StepArtifactFound{.ID = row->ID, .LogicalPath = row->LogicalPath, .Text = BlobText(row->SHA256)};
}

// Picks one artifact per vendor, or one in all for a step without vendors, where every row gets
// the empty vendor. The newest task with a match wins before paths are compared, so its kind match
// beats an older task's exact path.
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

// In the deliver phase every coding step of the definition counts, otherwise just the task's own.
std::vector<std::string> WorkflowAllowlist(const Context& ctx, db::Pool& pool, const BlobReader& blobs,
                                           int64_t task_id) {
  // The CASE expressions keep a non-array from failing the expansion and a malformed id from
  // failing the cast; 18 digits still fit a bigint.
  const Result<std::vector<std::string>> hashes = pool.Query<std::string>(ctx, R"(
      SELECT DISTINCT a.sha256
      FROM tasks t
      JOIN workflows w ON w.id = t.workflow_id
      CROSS JOIN LATERAL jsonb_array_elements(CASE jsonb_typeof(w.definition) WHEN 'array' THEN w.definition
                                                ELSE '[]'::jsonb END) step
      CROSS JOIN LATERAL jsonb_array_elements(CASE jsonb_typeof(t.input_artifacts) WHEN 'array' THEN t.input_artifacts
                                                ELSE '[]'::jsonb END) pinned
      JOIN artifacts a ON a.deleted_at IS NULL AND a.id = CASE WHEN (pinned->>'artifact_id') ~ '^[0-9]{1,18}$'
                                                          THEN (pinned->>'artifact_id')::bigint END
      JOIN tasks producer ON producer.id = a.task_id AND producer.workflow_id = w.id
      WHERE t.id = $1 AND step->>'kind' = 'coding'
        AND (step->>'key' = t.workflow_phase OR t.workflow_phase = 'deliver')
        AND producer.workflow_phase = step->>'allowlist_from')",
                                                                          task_id);
  std::vector<std::string> files;
  if (!hashes || !blobs) return files;
  StringSet seen;
  for (const std::string& sha256 : *hashes) {
    const std::string text = blobs(sha256, kMaxDocument).Optional().value_or("");
    for (std::string& file : artifactgate::FrontMatterList(text, "files_to_touch")) {
      if (seen.insert(file).second) files.push_back(std::move(file));
    }
  }
  return files;
}

}  // namespace qv::workflows
