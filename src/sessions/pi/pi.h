#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/collections.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/logging/logger.h"
#include "sessions/session.h"
#include "sessions/transcript/event.h"

// Pi's sessions, in the worker's own Pi home: one "<prefix>_<session id>.jsonl" a session, in the folder of
// that session's id or, as earlier workers kept them, beside those folders. Each is a tree of entries of
// which only the branch that ends in the latest entry is shown.
namespace qv::sessions {

// The newest file of each session, at most `limit` rows (at least one).
Rows ListPiSessions(int64_t limit, bool active_only);

// The newest file whose name carries the session id, or "".
std::string PiTranscriptPath(std::string_view session_id);

// The newest file of every session id that a file name carries, from one listing.
StringMap<std::string> PiTranscriptIndex();

// One entry's events, whichever branch it lies on.
transcript::Events ParsePiLine(const json::Value& line, size_t text_limit = transcript::kTextLimit,
                               size_t tool_limit = transcript::kToolResultLimit);

json::Object TailPiSession(std::string_view session_id, int64_t since, int64_t max_events,
                           const logging::Logger& log);
json::Object EarlierPiSession(std::string_view session_id, int64_t before, int64_t max_events,
                              const logging::Logger& log);
Result<transcript::Event> ExpandPiSession(std::string_view session_id, int64_t offset, int64_t block);

}  // namespace qv::sessions
