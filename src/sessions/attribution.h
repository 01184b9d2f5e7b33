#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"
#include "sessions/session.h"

// Linking the readers' rows to the tasks that ran them and the repositories they worked in, and merging rows
// of one session or one task.
namespace qv::sessions {

// The folders that link session logs to tasks: the root of the tasks' working trees and the system's root.
struct EnrichDirs {
  std::string Worktree;
  std::string Root;
};

// Fills "task_id", "task_key", "task_status", "repo_id", "repo_name", "cwd" and "origin" in place, by the
// session's runs, by the task key its prompt or folder names, and by the registered repository folders. Three
// queries at most; a failed one is logged and leaves the rows as the other steps made them. Without a pool,
// or without a row that has a session id, the rows stay as they are.
void EnrichSessions(const Context& ctx, db::Pool* pool, const logging::Logger& log, const EnrichDirs& dirs,
                    Rows& rows);

// The rows by activity, newest first, with rows of one session id and then of one task key merged into the
// newest of them.
Rows DedupeSessions(Rows rows);

// The task key that a session's folder names: the working tree's folder under `worktree` ("KEY" or
// "KEY.task"), or a skill run's folder ("skill-work-KEY", or "KEY" inside "skill-work"). "" when none.
std::string TaskKeyFromPath(std::string_view cwd, std::string_view worktree);

}  // namespace qv::sessions
