/*
 * Answers a runner's questions about a task that may belong to a workflow, and hands its finished
 * runs to the workflow engine. AfterRun builds an engine from the runner's own parts and logs a
 * failure, as it returns nothing. The other methods query the runner's pool directly, and there a
 * failed query counts as no row: the caller gets an empty string or a default policy, not an
 * error.
 */
#include "workflows/engine/seam.h"

#include "platform/config/config.h"
#include "runner/control/enqueue.h"
#include "runner/core/runner.h"
#include "workflows/engine/blobs.h"
#include "workflows/engine/engine.h"

namespace qv::workflows {

void WorkflowSeam::AfterRun(const Context& ctx, const runner::Runner& runner, int64_t task_id, bool success) {
  // Pool and Notify are borrowed by address, so the runner must outlive this engine. The artifact
  // directory is read from the configuration anew on each call.
  const WorkflowEngine engine{.Pool = &runner.Pool,
                              .Blobs = FileBlobs(config::Current()->ArtifactDir),
                              .Log = runner.Log,
                              .Enqueue = runner::EnqueueViaWeb,
                              .Notify = &runner.Notify};
  if (Status done = engine.AfterRun(ctx, task_id, success); !done) {
    runner.Log.Error("workflow: after-run failed", {{"task", task_id}, {"err", done.error()}});
  }
}

// Gives the key of the task whose worktree this coding task shares, or "" when it has none to
// share. With coding_worktree "A-3", task "A-5" gets "A-3", while "A-3" itself gets "".
std::string WorkflowSeam::WorktreeOwner(const Context& ctx, const runner::Runner& runner, int64_t task_id) {
  return runner.Pool
      .QueryOptional<std::string>(ctx, R"(
          SELECT w.state->>'coding_worktree' FROM tasks t JOIN workflows w ON w.id = t.workflow_id
          WHERE t.id = $1 AND t.task_type = 'coding' AND COALESCE(w.state->>'coding_worktree', '') <> ''
            AND w.state->>'coding_worktree' <> t.task_key)",
                                  task_id)
      .Optional()
      .value_or(std::nullopt)
      .value_or("");
}

runner::WorkflowShip WorkflowSeam::ShipPolicy(const Context& ctx, const runner::Runner& runner,
                                              int64_t task_id) {
  struct Row {
    std::string Phase;
    std::string GitFlow;
    json::Raw Definition;
  };
  const std::optional<Row> row = runner.Pool
                                     .QueryOptional<Row>(ctx, R"(
          SELECT COALESCE(t.workflow_phase, ''), COALESCE(t.git_flow, ''), w.definition
          FROM tasks t JOIN workflows w ON w.id = t.workflow_id
          WHERE t.id = $1 AND t.task_type = 'coding')",
                                                         task_id)
                                     .Optional()
                                     .value_or(std::nullopt);
  // Tasks that aren't coding tasks of a workflow have no row here, and they get the default policy
  // just like other git flows.
  if (!row || (row->GitFlow != "branch" && row->GitFlow != "patch")) return {};
  // Comes before the look at the definition, so a task in this phase gets the merge check even
  // where coding is shared.
  if (row->Phase == workflow::kDeliver) return {.MergeCheck = true};
  workflow::Definition definition;
  if (!json::DecodeInto(row->Definition.Text, definition)) definition.clear();
  if (workflow::SharedCoding(definition)) return {.Hold = true};
  return {.MergeCheck = true};
}

// Most tasks belong to no workflow. Their answer takes a look at the task alone, where the server would
// otherwise plan the whole search each time, which costs it about a millisecond.
std::string WorkflowSeam::InheritedSession(const Context& ctx, const runner::Runner& runner,
                                           int64_t task_id) {
  // Only a clear "no" ends the search here; if this query fails, the full one below still runs.
  const Result<bool> in_workflow =
      runner.Pool.QueryOne<bool>(ctx, "SELECT workflow_id IS NOT NULL FROM tasks WHERE id = $1", task_id);
  if (in_workflow && !*in_workflow) return "";
  // Takes the newest run with a session among earlier tasks of the same vendor, by run id and not
  // task id: if task 8 has run 35 and task 10 has run 31, run 35 wins. A task with a run of its
  // own or in the current fan-out inherits nothing, and steps that list vendors pass nothing on.
  // The CASE is there because jsonb_array_elements raises an error on a non-array.
  return runner.Pool
      .QueryOptional<std::string>(ctx, R"(
          SELECT r.session_id
          FROM tasks t
          JOIN workflows w ON w.id = t.workflow_id
          JOIN tasks p ON p.workflow_id = t.workflow_id AND p.id < t.id
                      AND COALESCE(p.agent_vendor, '') = COALESCE(t.agent_vendor, '')
          JOIN task_runs r ON r.task_id = p.id AND COALESCE(r.session_id, '') <> ''
          WHERE t.id = $1
            AND NOT COALESCE(w.state->'fan_out', '[]'::jsonb) @> jsonb_build_array(t.id)
            AND NOT EXISTS (SELECT 1 FROM task_runs own WHERE own.task_id = t.id)
            AND NOT EXISTS (SELECT 1 FROM jsonb_array_elements(
                              CASE WHEN jsonb_typeof(w.definition) = 'array' THEN w.definition ELSE '[]' END) s
                            WHERE s->>'key' = p.workflow_phase AND jsonb_typeof(s->'vendors') = 'array'
                              AND jsonb_array_length(s->'vendors') > 0)
          ORDER BY r.id DESC LIMIT 1)",
                                  task_id)
      .Optional()
      .value_or(std::nullopt)
      .value_or("");
}

}  // namespace qv::workflows
