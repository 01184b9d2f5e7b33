#include "sessions/claude_home.h"

#include "base/path.h"
#include "base/text.h"
#include "os/env.h"

namespace qv::sessions {

std::string ClaudeHome() {
  return Or(os::Getenv("CLAUDE_HOME"), path::Join(os::HomeDir().value_or(""), ".claude"));
}

}  // namespace qv::sessions
