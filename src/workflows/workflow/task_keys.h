#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "workflows/workflow/definition.h"

// The keys of a workflow's step tasks. `run` counts the runs of a step from 1.
namespace qv::workflow {

// "WF-API-12" and "implement" give "WF-API-12-IMPLEMENT".
std::string TaskKey(std::string_view workflow_key, std::string_view step_key);
// TaskKey, with "-R2" from the second run on.
std::string RunTaskKey(std::string_view workflow_key, std::string_view step_key, int64_t run);
// TaskKey with the vendor's suffix ("-CLAUDE"), then the run as above.
std::string FanTaskKey(std::string_view workflow_key, std::string_view step_key, std::string_view vendor,
                       int64_t run);
// One key per vendor of a fan-out step, else the one key of the run.
std::vector<std::string> StepTaskKeys(std::string_view workflow_key, int64_t run, const Step& step);

}  // namespace qv::workflow
