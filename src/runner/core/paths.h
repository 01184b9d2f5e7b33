#pragma once

#include <string>
#include <string_view>

// Where a task's files lie, by the current settings. Each is named by strutil::TaskDiskName, so no key leads
// out of its folder. Nothing here creates anything.
namespace qv::runner {

// In the log folder: "<key>.log", "<key>.attachments" and "<key>.review".
std::string TaskLogPath(std::string_view task_key);
std::string AttachmentsFolder(std::string_view task_key);
std::string ReviewFolder(std::string_view task_key);

// Where the task's results and pinned inputs go.
std::string ResultFolder(std::string_view task_key);

}  // namespace qv::runner
