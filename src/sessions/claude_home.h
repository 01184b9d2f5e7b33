#pragma once

#include <string>

namespace qv::sessions {

// Where Claude Code keeps its sessions: CLAUDE_HOME, else CLAUDE_CONFIG_DIR, else ".claude" in the user's
// home folder. The readers, deletion and stop all find Claude Code's files through it.
std::string ClaudeHome();

}  // namespace qv::sessions
