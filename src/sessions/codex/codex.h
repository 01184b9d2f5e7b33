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

// Codex's sessions: one "rollout-...<session id>.jsonl" a session, at any depth below "sessions" in its home.
namespace qv::sessions {

// CODEX_HOME, else ".codex" in the user's home folder; and "sessions" inside it.
std::string CodexHome();
std::string CodexSessionsDir();

// The newest rollouts' rows, at most `limit` (at least one). With `active_only`, those written in the last
// 120 s.
Rows ListCodexSessions(int64_t limit, bool active_only);

// The session's newest rollout file, or "".
std::string CodexTranscriptPath(std::string_view session_id);
// The newest rollout file of every session id, from one walk of the sessions folder.
StringMap<std::string> CodexTranscriptIndex();

transcript::Events ParseCodexLine(const json::Value& line, size_t text_limit = transcript::kTextLimit,
                                  size_t tool_limit = transcript::kToolResultLimit);

json::Object TailCodexSession(std::string_view session_id, int64_t since, int64_t max_events,
                              const logging::Logger& log);
json::Object EarlierCodexSession(std::string_view session_id, int64_t before, int64_t max_events,
                                 const logging::Logger& log);
Result<transcript::Event> ExpandCodexSession(std::string_view session_id, int64_t offset, int64_t block);

namespace codex {

// The first telling string of a tool's input, trimmed; or the input itself when it is a text. Not yet cut.
std::string ToolSummary(const json::Value& input);
// What a first prompt is called: its task line's title, else its text without the injected context blocks.
std::string SessionTitle(const json::Value& content);
// The text of a message's content: a text, or its text parts joined by line feeds.
std::string ContentText(const json::Value& content);
// The first candidate that is a non-empty text or any other value but null; null when none is.
json::Value FirstPresent(std::initializer_list<const json::Value*> candidates);

}  // namespace codex
}  // namespace qv::sessions
