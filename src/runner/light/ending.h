#pragma once

#include <string_view>

#include "base/error.h"
#include "messaging/notify/events.h"
#include "runner/light/task.h"

// The ways in which a light task ends. Each writes the status, tells the operator and files the workflow's
// hook, and none of that for a task that has been cancelled.
namespace qv::runner::light {

// Before anything ran, so without a post action. A task whose job is being stopped is left as it is.
void FailPreparation(const Task& task, std::string_view label, const Error& error,
                     std::string_view event_type = "error");
void Refuse(const Task& task, std::string_view reason);

// After a run. The notice gets its key and its count of attempts here.
void EndAsFailed(const Task& task, notify::TaskFailed notice);
// False when the task did not take the status.
bool EndAsSucceeded(const Task& task, notify::TaskSuccess notice);

}  // namespace qv::runner::light
