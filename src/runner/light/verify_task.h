#pragma once

#include <string>

#include "context/verify/verify.h"
#include "runner/light/task.h"
#include "runner/light/workplace.h"

// The built-in skill task-verify, which runs the repository's own quality check in place of an agent.
namespace qv::runner::light {

// Ends the task by the verdict, and answers whether that is a pass.
bool RunVerifyTask(const Task& task, const Workplace& place);

// The outcome as RESULT.md.
std::string RenderVerifyReceipt(const verify::Outcome& outcome);

}  // namespace qv::runner::light
