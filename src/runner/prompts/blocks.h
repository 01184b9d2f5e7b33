#pragma once

#include <string>

// Fixed blocks that teach an agent the worker's routes. Each begins with an empty line and has no final line
// end.
namespace qv::runner {

// Messages, memory and search. `artifacts` adds the lane that publishes files.
std::string RenderLanesBlock(bool artifacts);

// The duty to ask before a side effect.
std::string RenderGatePromptBlock();

}  // namespace qv::runner
