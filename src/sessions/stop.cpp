/*
 * Ends a registered Claude Code session by the pid in its registry file, then removes that file.
 * The UUID check comes first because the id becomes part of the path.
 */
#include "sessions/stop.h"

#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "sessions/claude_home.h"

namespace qv::sessions {

void KillRegistered(std::string_view session_id) {
  if (!crypto::IsUuid(session_id)) return;
  const std::string file = path::Join(ClaudeHome(), "sessions", std::string(session_id) + ".json");
  const Result<std::string> text = os::ReadFile(file);
  if (!text) return;
  // Text that is no JSON kills nothing, but the file still goes.
  if (const Result<json::Value> entry = json::Parse(*text)) proc::KillPid((*entry)["pid"].Int()).Ignore();
  os::Remove(file).Ignore();
}

}  // namespace qv::sessions
