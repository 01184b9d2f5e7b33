#pragma once

#include <string>
#include <string_view>

// Where a task's files lie, by the current settings. Task keys come from outside, so nothing else joins one
// into a path. Nothing here creates anything.
namespace qv::runner {

// Whether the key can name a file as it stands.
bool SafeLogKey(std::string_view task_key);

// The key itself if it is safe, else a plain name made from it.
std::string TaskDiskName(std::string_view task_key);

// In the log folder: "<key>.log", "<key>.attachments" and "<key>.review".
std::string TaskLogPath(std::string_view task_key);
std::string AttachmentsFolder(std::string_view task_key);
std::string ReviewFolder(std::string_view task_key);

// Where the task's results and pinned inputs go.
std::string ResultFolder(std::string_view task_key);

}  // namespace qv::runner
