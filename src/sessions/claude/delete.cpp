/*
 * Deletes a finished session's transcripts and then its folders under the Claude home. The
 * refusals for a malformed, registered or recently written session come before the first removal,
 * so they leave the disk as it was. After that, a failed removal is recorded and the rest
 * continues.
 */
#include <string>

#include "base/path.h"
#include "os/fs.h"
#include "sessions/claude/claude.h"
#include "sessions/claude/files.h"
#include "sessions/claude_home.h"

namespace qv::sessions {

Result<DeleteResult> DeleteClaudeSession(std::string_view session_id, const logging::Logger& log) {
  if (!IsSessionID(session_id)) return SessionErr(400, "malformed session id");
  const std::vector<TranscriptFile> transcripts = claude::TranscriptPaths(session_id);
  if (claude::ReadRegistry().contains(session_id)) {
    return SessionErr(409, "session is running (registered with a live pid)");
  }
  const double now = NowFloat();
  // One recent transcript blocks them all, and an age of exactly 120 seconds still counts as
  // recent.
  for (const TranscriptFile& file : transcripts) {
    if (now - file.Mtime <= claude::kLiveWindow)
      return SessionErr(409, "session wrote to its transcript moments ago");
  }

  DeleteResult result{.SessionID = std::string(session_id)};
  const auto failed = [&](const std::string& item, const Error& error) {
    result.Errors.push_back(path::Base(item) + ": " + error.Message());
  };
  for (const TranscriptFile& file : transcripts) {
    result.FreedBytes += file.Size;
    if (Status removed = os::Remove(file.Path); !removed) {
      failed(file.Path, removed.error());
      continue;
    }
    result.Paths.push_back(file.Path);
    // Drops the stored head along with its file, so none is kept for a path that is gone.
    claude::HeadCache().Erase(file.Path);
  }
  const std::string home = ClaudeHome();
  for (const char* area : {"session-env", "file-history"}) {
    const std::string folder = path::Join(home, area, std::string(session_id));
    // A missing folder, or one that leads outside the home, is passed over without an error.
    if (!os::IsDir(folder) || !WithinDir(folder, home)) continue;
    if (Status removed = os::RemoveAll(folder); !removed) {
      failed(folder, removed.error());
      continue;
    }
    result.Paths.push_back(folder);
  }

  result.Deleted = static_cast<int64_t>(result.Paths.size());
  // Not found means nothing removed and nothing failed; if removals failed, the caller gets the
  // result with its Errors.
  if (result.Paths.empty() && result.Errors.empty()) {
    return SessionErr(404, "no on-disk artefacts for session " + std::string(session_id));
  }
  log.Info("claude_sessions: deleted",
           {{"session", session_id}, {"artefacts", result.Deleted}, {"bytes", result.FreedBytes}});
  return result;
}

}  // namespace qv::sessions
