#include "runner/core/paths.h"

#include "base/path.h"
#include "base/text.h"
#include "gitops/names.h"
#include "platform/config/config.h"
#include "scheduler/runs.h"

namespace qv::runner {
namespace {

constexpr size_t kMaxKeyBytes = 128;

std::string InLogFolder(std::string_view task_key, std::string_view suffix) {
  return path::Join(config::Current()->LogRoot(), TaskDiskName(task_key).append(suffix));
}

}  // namespace

bool SafeLogKey(std::string_view task_key) {
  // Windows' rules on every system, so that a drive prefix is refused everywhere.
  return !task_key.empty() && task_key.size() <= kMaxKeyBytes && !ContainsAnyChar(task_key, "/\\") &&
         !task_key.contains('\0') && !task_key.contains("..") && path::kWindows.Base(task_key) == task_key;
}

std::string TaskDiskName(std::string_view task_key) {
  // "." makes a harmless log file, but its result folder would be the one that holds all the others.
  return SafeLogKey(task_key) && task_key != "." ? std::string(task_key) : gitops::SafeTaskDir(task_key);
}

std::string TaskLogPath(std::string_view task_key) { return InLogFolder(task_key, ".log"); }

std::string AttachmentsFolder(std::string_view task_key) { return InLogFolder(task_key, ".attachments"); }

std::string ReviewFolder(std::string_view task_key) { return InLogFolder(task_key, ".review"); }

std::string ResultFolder(std::string_view task_key) {
  return path::Join(scheduler::ResultRoot(), TaskDiskName(task_key));
}

}  // namespace qv::runner
