#pragma once

#include <cstdint>
#include <string_view>

#include "api/deps.h"
#include "base/context.h"

namespace qv::api::tasks {

// The newest task with this key, or the refusal 404.
Result<int64_t> RequireTaskID(const Context& ctx, db::Execer& db, std::string_view key);

// Marks the task and its open runs cancelled, frees its repository locks and withdraws its queued job, all in
// one transaction that outlasts the caller's context.
Status RecordCancel(const Context& origin, db::Execer& db, int64_t task_id);

Reply AgentRegistry(const Deps& deps, const Request& request);

Reply List(const Deps& deps, const Request& request);
Reply Show(const Deps& deps, const Request& request);
Reply ShowLog(const Request& request);

Reply Continue(const Deps& deps, const Request& request);
Reply Cancel(const Deps& deps, const Request& request);
Reply Compact(const Deps& deps, const Request& request);

// For the tool server: file a task, and queue an existing one again.
Reply Create(const Deps& deps, const Request& request);
Reply RunAgain(const Deps& deps, const Request& request);

}  // namespace qv::api::tasks
