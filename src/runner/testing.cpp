#include "runner/testing.h"

#include "gitops/testing.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "runner/core/paths.h"
#include "runner/pi/driver.h"

namespace qv::test {

RunnerFixture::RunnerFixture()
    : config_({{"AGENT_CLI_AUTO_INSTALL", "false"}}),
      git_(GitOps(config::Current()->WorktreeRoot(), log_.Logger())),
      runner_{.Pool = db_.Pool(),
              .Log = log_.Logger(),
              .Notify = {.Backends = {notices_}, .Log = log_.Logger()},
              .Git = git_,
              .Pi = runner::NewPiDriver()} {
  agent_.PutOnPath();
}

std::string RunnerFixture::StatusOf(int64_t task_id) const {
  return db_.Get<std::string>("SELECT status FROM tasks WHERE id = $1", task_id);
}

std::vector<json::Value> RunnerFixture::Events(int64_t task_id, std::string_view type) const {
  return db_.All<json::Value>(
      "SELECT payload FROM task_events WHERE task_id = $1 AND event_type = $2 ORDER BY id", task_id, type);
}

std::vector<std::string> RunnerFixture::EventTypes(int64_t task_id) const {
  return db_.All<std::string>("SELECT event_type FROM task_events WHERE task_id = $1 ORDER BY id", task_id);
}

std::string RunnerFixture::TaskLogOf(std::string_view task_key) const {
  return os::ReadFile(runner::TaskLogPath(task_key)).value_or("");
}

void RunnerFixture::RefuseStatus(std::string_view status, bool outage) const {
  db_.Refuse("UPDATE", "tasks", fmt::format("NEW.status = '{}'", status), outage);
}

void RunnerFixture::AnswerAgain() const { db_.AnswerAgain("tasks"); }

}  // namespace qv::test
