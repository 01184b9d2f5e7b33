#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/strutil/task_key.h"

// What a task's branch and folder are called, and where a local repository lies.
namespace qv::gitops {

// How a task's work is delivered. A repository may store any other text, too.
inline constexpr std::string_view kFlowBranch = "branch";
inline constexpr std::string_view kFlowCommit = "commit";
inline constexpr std::string_view kFlowPatch = "patch";
inline constexpr std::string_view kFlowUntracked = "untracked";

inline constexpr std::string_view kTaskBranchPrefix = "agent/";

// "agent/qvk-12" for the key QVK-12. It is left to git to refuse a name that is no valid branch.
std::string BranchName(std::string_view task_key);

using strutil::SafeTaskDir;

// Fails unless the name is a single folder name.
Status CheckRepoName(std::string_view name);

// The absolute folder of a local repository's Local Root Folder setting, in which "~" is the home folder.
Result<std::string> ResolveLocalRoot(std::string_view setting);

}  // namespace qv::gitops
