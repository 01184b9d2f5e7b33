/*
 * Serves the last lines of a task's log straight from disk, without the database. ShowLog refuses
 * an unfit key before FindLog builds paths from it, and a key that has no log is answered with 200
 * and an empty list.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/log_tail.h"
#include "api/tasks/handlers.h"
#include "base/path.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "platform/strutil/task_key.h"

namespace qv::api::tasks {
namespace {

constexpr int64_t kDefaultLogLines = 80;
constexpr int64_t kMaxLogLines = 5000;

std::optional<std::string> FindLog(const std::string& key) {
  const std::string dir = config::Current()->LogRoot();
  // The order decides when several exist: a file in the log root wins over one under tasks. A
  // directory of a matching name is passed over.
  for (const std::string& file : {path::Join(dir, key + ".log"), path::Join(dir, "tasks", key + ".log"),
                                  path::Join(dir, key + ".output.log")}) {
    if (os::IsRegularFile(file)) return file;
  }
  return std::nullopt;
}

}  // namespace

Reply ShowLog(const Request& request) {
  const std::string key = request.PathValue("task_key");
  if (!strutil::SafeLogKey(key)) return DetailErr(400, "invalid task key");
  // Zero falls below the minimum and gives 80 lines, while 10000 is cut to 5000.
  const int64_t count = std::min(request.QueryInt("lines", 1).value_or(kDefaultLogLines), kMaxLogLines);
  const std::optional<std::string> log = FindLog(key);
  return WriteJSON(
      200, {{"lines", log ? TailLines(*log, static_cast<size_t>(count)) : std::vector<std::string>()}});
}

}  // namespace qv::api::tasks
