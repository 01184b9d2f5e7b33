#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "os/file.h"
#include "platform/logging/logger.h"
#include "sessions/transcript/event.h"

// Reading a transcript in pages: the tail since an offset, the page before an offset, and one event in full.
// Every call opens the file anew; only complete lines are read, since the agent may be writing the next one.
// Events that were cut carry "line" (where their line starts) and "block" (their index in it), the address
// that Expand takes.
namespace qv::sessions::transcript {

struct PageOptions {
  int64_t MaxEvents = 3000;
  LineParser Parse;
  // Drops a "usage" event whose "msg_id" the page already has, as Claude Code writes a message on several
  // lines.
  bool DedupeUsage = false;
};

// {"events", "next_offset", "size", "exists", "reset", "truncated_head", "head_offset", "dropped"}, or fewer
// keys for a file that has nothing new. A path that is empty or names no file gives the answer of a session
// that is not found: {"events": [], "next_offset": 0, "size": 0, "exists": false}.
json::Object Tail(const std::string& path, int64_t since, const PageOptions& options,
                  const logging::Logger& log);

// {"events", "head_offset", "truncated_head", "exists"}: the newest whole lines before `before`. A path that
// is empty or names no file gives {"events": [], "head_offset": 0, "exists": false}.
json::Object Before(const std::string& path, int64_t before, const PageOptions& options,
                    const logging::Logger& log);

// The event at `block` of the line that starts at `offset`, cleaned with the expansion limits.
Result<Event> Expand(const std::string& path, int64_t offset, int64_t block, const LineParser& parse);

// Where the line that holds the byte before `offset` starts.
Result<int64_t> LineStartBefore(const os::File& file, int64_t offset);

}  // namespace qv::sessions::transcript
