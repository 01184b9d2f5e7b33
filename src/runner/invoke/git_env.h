#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/proc/env.h"

// Git configuration that an agent gets through its environment. A malformed GIT_CONFIG_COUNT, or one above
// 10000, leaves the environment as it is.
namespace qv::runner {

void AppendGitConfig(proc::Env& env, std::string_view key, std::string_view value);

// Trusts each absolute folder once: a sandbox runs git under an account that does not own them.
void AppendGitSafeDirectories(proc::Env& env, std::span<const std::string> folders);

}  // namespace qv::runner
