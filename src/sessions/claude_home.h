#pragma once

#include <string>

namespace qv::sessions {

// Where Claude Code keeps its sessions: CLAUDE_HOME, else ".claude" in the user's home folder.
std::string ClaudeHome();

}  // namespace qv::sessions
