#pragma once

#include <span>
#include <string>

// The blocks that coding and light prompts share. Each begins with an empty line and has no final line end.
namespace qv::runner {

// The worker's routes for messages, memory and search. `artifacts` adds the lane that publishes files.
std::string RenderLanesBlock(bool artifacts);

// The duty to ask before a side effect.
std::string RenderGatePromptBlock();

// To be appended to a text without a final line end; "" without paths.
std::string RenderPinnedInputs(std::span<const std::string> paths);

}  // namespace qv::runner
