/*
 * Helpers for engine tests: an engine wired to the test database and a blob folder, and shortcuts
 * to add skills and artifacts, end tasks and read workflows back. The engine does not run what it
 * queues; the task ids are collected in a list that Queued returns. A test plays the agent's part
 * itself by storing a file, finishing the task and then calling the engine.
 */
#include "workflows/engine/testing.h"

#include <string>

#include "artifacts/store/blob_store.h"
#include "support/matchers.h"
#include "workflows/engine/blobs.h"

namespace qv::workflows::test {

EngineFixture::EngineFixture() {
  for (const char* skill : {"workflow-plan", "code-review"}) AddSkill(skill);
}

// Each call builds a new engine, but all of them share one queue through the captured pointer, so
// Queued sees the tasks of every one.
WorkflowEngine EngineFixture::Engine() const {
  return {.Pool = &db_.Pool(),
          .Blobs = FileBlobs(blobs_.Path()),
          .Log = logging::Logger(),
          .Enqueue = [queued = queued_](const Context&, int64_t task_id) -> qv::Status {
            queued->Lock()->push_back(task_id);
            return {};
          }};
}

int64_t EngineFixture::AddSkill(std::string_view name, bool enabled) const {
  return db_.Insert("skills", {{"name", name}, {"path", "/skills/x"}, {"enabled", enabled}});
}

// The blob is stored before the row that names its hash. A second call with the same task and path
// keeps the artifact's id and points it to the new text. Just "PLAN.md" is marked primary, and the
// vendor is taken from the task, which must exist for a row to be inserted.
int64_t EngineFixture::File(int64_t task_id, std::string_view path, std::string_view text,
                            std::string_view kind) {
  const std::string hash = artifacts::store::SumHex(text);
  qv::test::Must(artifacts::store::FSBlobStore(blobs_.Path()).Put(hash, text));
  return db_.Get(R"(INSERT INTO artifacts (task_id, logical_path, kind, "primary", sha256, size, vendor)
                    SELECT $1::bigint, $2::text, $3::text, $2::text = 'PLAN.md', $4::text, $5::bigint,
                           COALESCE(agent_vendor, '') FROM tasks WHERE id = $1::bigint
                    ON CONFLICT (task_id, logical_path)
                      DO UPDATE SET sha256 = EXCLUDED.sha256, updated_at = NOW()
                    RETURNING id)",
                 task_id, path, kind, hash, static_cast<int64_t>(text.size()));
}

// Changes the row and nothing more; the engine is not told that the task ended.
void EngineFixture::Finish(int64_t task_id, std::string_view status) const {
  db_.Exec("UPDATE tasks SET status = $2 WHERE id = $1", task_id, status);
}

Workflow EngineFixture::Load(int64_t workflow_id) const {
  return qv::test::Must(Engine().Get(ctx_, workflow_id));
}

std::string EngineFixture::Status(int64_t workflow_id) const {
  return db_.Get<std::string>("SELECT status FROM workflows WHERE id = $1", workflow_id);
}

// A status written without a detail reads back as a JSON null value.
json::Value EngineFixture::Detail(int64_t workflow_id) const {
  return qv::test::Must(json::Parse(
      db_.Get<std::string>("SELECT status_detail::text FROM workflows WHERE id = $1", workflow_id)));
}

int64_t EngineFixture::TaskOf(int64_t workflow_id, std::string_view phase) const {
  return db_.Get("SELECT max(id) FROM tasks WHERE workflow_id = $1 AND workflow_phase = $2", workflow_id,
                 phase);
}

std::vector<int64_t> EngineFixture::Queued() const { return queued_->Copy(); }

}  // namespace qv::workflows::test
