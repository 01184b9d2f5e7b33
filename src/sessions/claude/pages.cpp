/*
 * Serves a Claude transcript as a page from an offset onwards, a page before an offset, or one
 * event in full. Each call resolves the session id to a path and passes the same line parser to
 * the shared paging code. Only the last checks for an empty path itself and answers 404.
 */
#include <string>

#include "sessions/claude/claude.h"
#include "sessions/claude/files.h"
#include "sessions/transcript/paging.h"

namespace qv::sessions {
namespace {

transcript::PageOptions ClaudePageOptions(int64_t max_events) {
  return {.MaxEvents = max_events, .Parse = ParseClaudeLine, .DedupeUsage = true};
}

}  // namespace

json::Object TailClaudeSession(std::string_view session_id, int64_t since, int64_t max_events,
                               const logging::Logger& log) {
  return transcript::Tail(ClaudeTranscriptPath(session_id), since, ClaudePageOptions(max_events), log);
}

json::Object EarlierClaudeSession(std::string_view session_id, int64_t before, int64_t max_events,
                                  const logging::Logger& log) {
  return transcript::Before(ClaudeTranscriptPath(session_id), before, ClaudePageOptions(max_events), log);
}

Result<transcript::Event> ExpandClaudeSession(std::string_view session_id, int64_t offset, int64_t block) {
  const std::string path = ClaudeTranscriptPath(session_id);
  if (path.empty()) return SessionErr(404, fmt::format("no transcript for session '{}'", session_id));
  // Only the parser is taken from the options, so the 0 limits nothing.
  return transcript::Expand(path, offset, block, ClaudePageOptions(0).Parse);
}

}  // namespace qv::sessions
