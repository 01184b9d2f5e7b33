#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "backends/vendors/result.h"
#include "base/context.h"
#include "modelevals/eval.h"

// Gathers what the evaluations read from a worktree, a result folder and an agent's logs. What cannot be
// read is absent.
namespace qv::runner {

// The worktree, committed or not, against its merge base with `base`, and its first 200 untracked files.
std::optional<modelevals::DiffFacts> CollectDiff(const Context& ctx, std::string_view worktree,
                                                 std::string_view base);

// Whether a path exists in `folder`. One that leads elsewhere is not looked at and counts as existing. Empty
// without such a folder.
std::function<bool(std::string_view path)> ExistsIn(std::string_view folder);

// The tool calls since `start`, for the vendors whose logs can be read.
std::optional<modelevals::ToolFacts> ToolStreamFacts(std::string_view vendor,
                                                     const vendors::AgentResult& result, Time start);

// The caller adds the tool calls.
modelevals::EvalFacts LightResultEvidence(std::string_view result_folder, std::string_view final_message);

}  // namespace qv::runner
