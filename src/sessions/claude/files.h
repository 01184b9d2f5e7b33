#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/json.h"
#include "sessions/session.h"

// What the Claude Code reader's listing, paging and deletion share.
namespace qv::sessions::claude {

// The live sessions that Claude Code registered, by session id: entries without a process id, or whose
// process runs. Read anew on every call.
StringMap<json::Value> ReadRegistry();

// The session's transcripts in every project folder, inside the home, newest first.
std::vector<TranscriptFile> TranscriptPaths(std::string_view session_id);

// The cache of transcript heads.
MetaCache& HeadCache();

// A session counts as live this long after its transcript was last written.
inline constexpr double kLiveWindow = 120;

}  // namespace qv::sessions::claude
