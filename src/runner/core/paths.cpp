/*
 * Derives a task's paths from its key and the settings, keeping no state. The log and the review
 * share a root and differ in suffix; the other two folders are left to the modules that define
 * them.
 */
#include "runner/core/paths.h"

#include "base/path.h"
#include "context/attachments/attachments.h"
#include "platform/config/config.h"
#include "platform/strutil/task_key.h"
#include "scheduler/runs.h"

namespace qv::runner {
namespace {

std::string InLogFolder(std::string_view task_key, std::string_view suffix) {
  // The settings are read on each call, so a path is not fixed for the life of the process.
  return path::Join(config::Current()->LogRoot(), strutil::TaskDiskName(task_key).append(suffix));
}

}  // namespace

std::string TaskLogPath(std::string_view task_key) { return InLogFolder(task_key, ".log"); }

std::string AttachmentsFolder(std::string_view task_key) { return attachments::Dir(task_key); }

std::string ReviewFolder(std::string_view task_key) { return InLogFolder(task_key, ".review"); }

std::string ResultFolder(std::string_view task_key) { return scheduler::ResultFolder(task_key); }

}  // namespace qv::runner
