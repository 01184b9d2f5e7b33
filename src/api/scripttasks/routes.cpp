#include "api/scripttasks/routes.h"

#include <functional>
#include <string>
#include <vector>

#include "api/deploys/stream.h"
#include "api/log_tail.h"
#include "base/collections.h"
#include "base/text.h"
#include "context/scripttask/scripttask.h"
#include "os/error.h"
#include "platform/config/config.h"

namespace qv::api::scripttasks {
namespace {

using scripttask::Task;

Result<Task> RequireTask(const Deps& deps, const Request& request) {
  const std::string key = Trim(request.PathValue("key"));
  if (key.empty()) return ErrorErr(400, "missing task key");
  const std::vector<Task> tasks = TRY(OrError(scripttask::Load(request.Ctx, deps.Pool, key), 500));
  if (tasks.empty()) return ErrorErr(404, "no script task with key {}", key);
  return tasks.front();
}

json::Object Identify(const Task& task) {
  return {{"task_key", task.Key}, {"title", task.Title}, {"repo", task.RepoName}};
}

json::Object ListItem(const Task& task) {
  const std::string blocker = task.Blocker();
  json::Object item = Identify(task);
  item.Merge({{"id", task.ID},
              {"repo_id", task.RepoID},
              {"command", task.Target().DisplayCmd()},
              {"dir", task.Dir},
              {"can_run", blocker.empty()},
              {"reason", blocker}});
  return item;
}

Reply List(const Deps& deps, const Request& request) {
  const std::vector<Task> tasks = TRY(OrError(scripttask::Load(request.Ctx, deps.Pool), 500));
  return WriteJSON(200, {{"tasks", Transform(tasks, ListItem)}});
}

Reply Run(const Deps& deps, const Request& request) {
  const Task task = TRY(RequireTask(deps, request));
  if (const std::string blocker = task.Blocker(); !blocker.empty()) return ErrorErr(400, blocker);
  return deploys::StreamDetached(task.Target(), Identify(task));
}

Reply ShowLog(const Deps& deps, const Request& request) {
  const Task task = TRY(RequireTask(deps, request));
  const std::string log = task.Target().LogPath(config::Current()->LogRoot());
  const Result<LogTail> tail = ReadLogTail(log);
  if (tail.Is(os::kErrNotExist)) {
    return ErrorErr(404, "no log file yet — run the script once and it appears at {}", log);
  }
  if (!tail) return ErrorErr(500, "could not read {}: {}", log, tail.error());
  json::Object answer = Identify(task);
  answer.Merge({{"log", log}, {"size", tail->Size}, {"truncated", tail->Truncated}, {"content", tail->Text}});
  return WriteJSON(200, answer);
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  router.Handle("GET /internal/script-tasks", Access::kOpen, std::bind_front(List, deps));
  router.Handle("POST /internal/script-tasks/{key}/run", Access::kToken, std::bind_front(Run, deps));
  router.Handle("GET /internal/script-tasks/{key}/log", Access::kToken, std::bind_front(ShowLog, deps));
}

}  // namespace qv::api::scripttasks
