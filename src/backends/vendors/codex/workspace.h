#pragma once

#include <span>
#include <string>
#include <vector>

// The sandbox permissions that let Codex write in a task's extra folders.
namespace qv::vendors {

// The folders with any of "*?[]" in their path, which a profile cannot make writable.
std::vector<std::string> OpenAIGlobPaths(std::span<const std::string> dirs);

// The folders that are not blank, each once.
std::vector<std::string> OpenAIWorkspaceDirs(std::span<const std::string> dirs);

// What is to be writable: the folders, each followed by its git metadata, which a linked worktree keeps
// elsewhere.
std::vector<std::string> OpenAIWorkspaceRoots(std::span<const std::string> dirs);

// The configuration override that defines the profile "agent-workspace".
std::string OpenAIWorkspaceProfile(std::span<const std::string> dirs, std::span<const std::string> roots);

}  // namespace qv::vendors
