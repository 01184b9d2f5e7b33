#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

// Fragments of SQL about a task that is named `t` in the statement.
namespace qv::runner::sql {

// The id of its queue job. The column is a text that others write, so anything but a number means none.
inline constexpr std::string_view kJobID =
    "CASE WHEN t.queue_job_id ~ '^[0-9]{1,18}$' THEN t.queue_job_id::bigint END";

// Whether a worker holds its job.
inline std::string JobIsBeating() {
  return fmt::format(R"(EXISTS (SELECT 1 FROM pgqueuer job WHERE job.id = {} AND job.status = 'picked'
                                AND job.heartbeat > NOW() - INTERVAL '600 seconds'))",
                     kJobID);
}

// The members of a Peer. The statement joins the task's skill as `s`.
inline constexpr std::string_view kPeerColumns = R"(
    t.task_key, COALESCE(t.agent_vendor, ''), LOWER(COALESCE(t.task_type, 'coding')),
    COALESCE(t.git_flow, 'branch'), COALESCE(s.git AND s.enabled, FALSE),
    COALESCE(s.name = 'task-verify', FALSE))";

// Sets the task $1 running. It changes no row when the task is cancelled.
inline constexpr std::string_view kStart = R"(
    UPDATE tasks SET status = 'running', suspended_reason = NULL, updated_at = NOW()
    WHERE id = $1 AND status <> 'cancelled')";

}  // namespace qv::runner::sql
