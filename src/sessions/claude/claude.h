#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/logging/logger.h"
#include "sessions/session.h"
#include "sessions/transcript/event.h"

// Claude Code's sessions: the transcripts under "projects" in its home, one folder a project and one
// "<session id>.jsonl" a session, and the live-session registry under "sessions".
namespace qv::sessions {

// The newest transcripts' rows, at most `limit` files looked at (at least one). With `active_only`, only the
// sessions that are registered or wrote in the last 120 s. Never fails.
Rows ListClaudeSessions(int64_t limit, bool active_only);

// The session's newest transcript, or "" when the id is no session id or there is none.
std::string ClaudeTranscriptPath(std::string_view session_id);
// The newest transcript of every session, from one listing of the project folders.
StringMap<std::string> ClaudeTranscriptIndex();
// The most recently written transcripts of all projects, newest first.
std::vector<std::string> ClaudeTranscriptFiles(size_t limit);

// One transcript line's events.
transcript::Events ParseClaudeLine(const json::Value& line, size_t text_limit = transcript::kTextLimit,
                                   size_t tool_limit = transcript::kToolResultLimit);

json::Object TailClaudeSession(std::string_view session_id, int64_t since, int64_t max_events,
                               const logging::Logger& log);
json::Object EarlierClaudeSession(std::string_view session_id, int64_t before, int64_t max_events,
                                  const logging::Logger& log);
Result<transcript::Event> ExpandClaudeSession(std::string_view session_id, int64_t offset, int64_t block);

struct DeleteResult {
  std::string SessionID;
  int64_t Deleted = 0;
  std::vector<std::string> Paths;
  int64_t FreedBytes = 0;
  std::vector<std::string> Errors;

  static void Fields(auto& self, auto&& field) {
    field("session_id", self.SessionID);
    field("deleted", self.Deleted);
    field("paths", self.Paths);
    field("freed_bytes", self.FreedBytes);
    field("errors", self.Errors);
  }
};

// Removes a finished session's transcripts and its folders in "session-env" and "file-history". Refuses a
// malformed id (400), a registered session or one that wrote in the last 120 s (409), and a session with
// nothing on disk (404). Removals that fail are listed in the result.
Result<DeleteResult> DeleteClaudeSession(std::string_view session_id, const logging::Logger& log);

}  // namespace qv::sessions
