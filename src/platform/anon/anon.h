// Keeps the host's folder layout out of text that leaves the worker, and the worker's own configuration
// out of the environment of its children.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"

namespace qv::anon {

// Replaces every written form of the two folders by "[Agent-Root]" and "[Agent-Worktree]". A longer name
// that only begins like a folder is left alone, and a folder that is empty or a root masks nothing.
std::string Mask(std::string_view text, std::string_view root_dir, std::string_view worktree_dir);

// `Mask` with the configured state root and worktree folder.
std::string MaskPaths(std::string_view text);

// AGENT_ROOT and AGENT_WORKTREE, through which an agent reaches the folders that `MaskPaths` hides. A folder
// that masks nothing is left out.
StringMap<std::string> Env();

// Removes the QUORVANTELISK_ variables and returns their names in byte order.
std::vector<std::string> StripEnv(StringMap<std::string>& env);

// This process's environment without the QUORVANTELISK_ variables.
StringMap<std::string> ProcessEnv();

}  // namespace qv::anon
