#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "support/database.h"
#include "support/temp_dir.h"
#include "workflows/engine/engine.h"

// A workflow engine over a test database and a blob store of its own, with documents that the test files as
// artifacts of step tasks.
namespace qv::workflows::test {

class EngineFixture {
 public:
  EngineFixture();

  // An engine that reads the filed documents and records what it queues.
  WorkflowEngine Engine() const;

  // Installs an enabled skill.
  int64_t AddSkill(std::string_view name, bool enabled = true) const;
  // Files `text` as the task's artifact at `path`.
  int64_t File(int64_t task_id, std::string_view path, std::string_view text, std::string_view kind = "plan");
  // Sets the task's status as a run that ended would.
  void Finish(int64_t task_id, std::string_view status = "test") const;

  Workflow Load(int64_t workflow_id) const;
  // The workflow's status as stored, and its status detail.
  std::string Status(int64_t workflow_id) const;
  json::Value Detail(int64_t workflow_id) const;
  // The newest task of a step.
  int64_t TaskOf(int64_t workflow_id, std::string_view phase) const;
  std::vector<int64_t> Queued() const;

  const Context ctx_ = Context::Background();
  qv::test::Database db_;
  const int64_t repo_ = db_.InsertRepo({{"name", "api"}});

 private:
  qv::test::TempDir blobs_;
  std::shared_ptr<Guarded<std::vector<int64_t>>> queued_ = std::make_shared<Guarded<std::vector<int64_t>>>();
};

}  // namespace qv::workflows::test
