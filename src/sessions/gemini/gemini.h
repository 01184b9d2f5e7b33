#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/logging/logger.h"
#include "sessions/session.h"
#include "sessions/transcript/event.h"

// Antigravity's sessions in its Gemini home: a folder a session in "brain" holding the transcript, a database
// a session in "conversations", and the prompt history "history.jsonl".
namespace qv::sessions {

// GEMINI_HOME, else AGY_HOME, else ".gemini" in the user's home folder when it exists, each replaced by its
// "antigravity-cli" folder when that exists; else ".agy" in the user's home folder.
std::string GeminiHome();

// Every session, most recent activity first; `limit` of 0 or less keeps them all.
Rows ListGeminiSessions(int64_t limit, bool active_only);

// The session's transcript, "transcript_full.jsonl" before "transcript.jsonl"; the path may not exist.
std::string GeminiTranscriptPath(std::string_view session_id);

transcript::Events ParseGeminiLine(const json::Value& line, size_t text_limit = transcript::kTextLimit,
                                   size_t tool_limit = transcript::kToolResultLimit);

json::Object TailGeminiSession(std::string_view session_id, int64_t since, int64_t max_events,
                               const logging::Logger& log);
json::Object EarlierGeminiSession(std::string_view session_id, int64_t before, int64_t max_events,
                                  const logging::Logger& log);
Result<transcript::Event> ExpandGeminiSession(std::string_view session_id, int64_t offset, int64_t block);

// A user input's request: the content trimmed, or the words between "<USER_REQUEST>" and its closing tag.
std::string GeminiRequestText(std::string_view content);

// The task key that the session's first prompts name, or "".
std::string GeminiTaskKey(std::string_view session_id);

// Removes a finished session's folder and database files, and its lines of the history. Refuses a malformed
// id (400), a session with nothing on disk (404) and one written in the last 120 s (409).
Status DeleteGeminiSession(const Context& ctx, std::string_view session_id, const logging::Logger& log);

}  // namespace qv::sessions
