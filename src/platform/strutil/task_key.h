// The human-readable keys of tasks and workflows. A task's key also names its branch and its log file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::strutil {

// Repository code, type code, name and number, in at most 64 characters: "MR-C-FIX-LOGIN-BUG-1". A number
// below 1 counts as 1. A caller that needs an unused key tries 1, 2, 3 and so on.
std::string FormatTaskKey(std::string_view repo_name, std::string_view task_type, std::string_view title,
                          int64_t number);

// "WF-MR-12".
std::string FormatWorkflowKey(std::string_view repo_name, int64_t workflow_id);

// One to four characters: "MR" for my-repo, "MCR" for MyCoolRepo, "WOR" for worker.
std::string RepoAbbreviation(std::string_view repo_name);

// One to three characters: "C" for coding, "SCR" for script, "REV" for the unknown type review.
std::string TaskTypeAbbreviation(std::string_view task_type);

// Up to four significant ASCII words of a title in at most 36 characters, or "TASK" when it has none.
std::string CleanTaskName(std::string_view title);

// Whether the key can name a file as it stands.
bool SafeLogKey(std::string_view task_key);

// A single folder name of ASCII letters, digits and "-._"; "task" when nothing of the key is left.
std::string SafeTaskDir(std::string_view task_key);

// What the task's log, attachments and results are named after: the key itself if it is safe, else
// SafeTaskDir. Keys come from outside, so none is joined into a path as it stands.
std::string TaskDiskName(std::string_view task_key);

}  // namespace qv::strutil
