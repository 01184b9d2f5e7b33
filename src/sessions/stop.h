#pragma once

#include <string_view>

namespace qv::sessions {

// Kills the process tree that Claude Code has registered for the session, and removes the registration. It
// does nothing for an id that is no UUID, and reports no failure.
void KillRegistered(std::string_view session_id);

}  // namespace qv::sessions
