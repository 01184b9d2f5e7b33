/*
 * Resolves Claude Code's home folder afresh on each call; a variable set to the empty text counts
 * as unset.
 */
#include "sessions/claude_home.h"

#include "base/path.h"
#include "base/text.h"
#include "os/env.h"

namespace qv::sessions {

std::string ClaudeHome() {
  return FirstNonEmpty(os::Getenv("CLAUDE_HOME"), os::Getenv("CLAUDE_CONFIG_DIR"),
                       path::Join(os::HomeDir().value_or(""), ".claude"));
}

}  // namespace qv::sessions
