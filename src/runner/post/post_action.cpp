/*
 * Reads a finished task's stored action and, if its trigger fits the outcome, starts a detached
 * script, queues a new child task for a skill, or queues an existing task. The parent row and the
 * parsed action live on the stack of RunPostTaskAction, and ActionStarter borrows them for that
 * call. Nothing is returned to the caller: once the trigger has fired, a start or a refusal is
 * told in the parent's task log and events. A script alone is followed further, in the background,
 * and its end is reported as a later event.
 */
#include "runner/post/post_action.h"

#include <string>

#include <fmt/format.h>

#include "context/deploy/deploy.h"
#include "context/scripttask/scripttask.h"
#include "platform/config/config.h"
#include "runner/control/enqueue.h"
#include "runner/core/status.h"
#include "runner/post/action_config.h"
#include "runner/post/skill_child.h"

namespace qv::runner {
namespace {

// Bounds how long a script is followed; the next bounds how long its final event may take to be
// written, counted from its own start.
constexpr Duration kFollowLimit = 15min;
constexpr Duration kReportLimit = 30s;

Result<PostActionParent> LoadParent(const Context& ctx, db::Execer& db, int64_t task_id,
                                    std::string_view task_key) {
  // An empty claude_mode counts as unset and becomes 'max', as NULL does; an empty claude_model
  // stays empty. The key is the caller's, passed through the query so that it lands in the same
  // row.
  return db.QueryOne<PostActionParent>(ctx, R"(
      SELECT id, $2::text, repo_id, title, COALESCE(description, ''), COALESCE(agent_vendor, 'anthropic'),
             COALESCE(claude_model, ''), COALESCE(NULLIF(claude_mode, ''), 'max'), COALESCE(priority, 3),
             COALESCE(post_success_action::text, ''), COALESCE(post_success_script_id, 0)
      FROM tasks WHERE id = $1)",
                                       task_id, task_key);
}

void FollowScript(const Context& ctx, const Runner& runner, int64_t task_id, std::string_view script,
                  const deploy::Started& started) {
  const deploy::Followed followed = deploy::Follow(ctx.WithTimeout(kFollowLimit), started.LogPath,
                                                   started.Offset, started.PID, [](std::string_view) {});
  json::Object payload{{"script", script}, {"log", started.LogPath}};
  // Without an exit code the event carries neither `code` nor `ok`, so a reader must not take a
  // missing `ok` for a failure.
  if (followed.ExitCode) payload.Merge({{"code", *followed.ExitCode}, {"ok", *followed.ExitCode == 0}});
  // `ctx` may be done by now, so the report goes out on a detached context with a limit of its
  // own.
  EmitRun(ctx.Detached().WithTimeout(kReportLimit), runner, task_id, 0, "post_script_finished", payload);
}

// Starts one action and reports, in the parent's log and events, whether it did.
class ActionStarter {
 public:
  ActionStarter(const Context& ctx, const Runner& runner, const TaskLog& task_log,
                const PostActionParent& parent, const PostAction& action)
      : ctx_(ctx), runner_(runner), task_log_(task_log), parent_(parent), action_(action) {}

  void StartScript() const {
    // A failed lookup and an empty one are told apart: the first passes on the error, the second
    // means that the row is gone.
    const auto found = scripttask::Load(ctx_, &runner_.Pool, "", action_.ID);
    if (!found) return ScriptNotStarted("", found.error().Message());
    if (found->empty()) return ScriptNotStarted("", "the selected script task no longer exists");
    const scripttask::Task& script = found->front();
    if (const std::string blocker = script.Blocker(); !blocker.empty()) {
      return ScriptNotStarted(script.Key, blocker);
    }

    const deploy::Target target = script.Target();
    const Result<deploy::Started> started = deploy::RunDetached(config::Current()->LogRoot(), target);
    if (!started) return ScriptNotStarted(script.Key, started.error().Message());
    const std::string command = target.DisplayCmd();
    task_log_.Print("\n[post-script] {}: {}\n[post-script] started detached in {} (pid {}) — output: {}\n",
                    script.Key, command, script.Dir, started->PID, started->LogPath);
    // Sent before the follower is launched, so the start of a script is on record ahead of its
    // end.
    Emit("post_script_started", {{"script", script.Key},
                                 {"command", command},
                                 {"dir", script.Dir},
                                 {"pid", started->PID},
                                 {"log", started->LogPath}});
    // The follower may outlive this object, the parent and the action, so it copies the id, the
    // key and the start. It refers to the runner alone, which must last until the background work
    // has ended.
    runner_.Background.Go(ctx_, "post-success script follow",
                          [&runner = runner_, task_id = parent_.ID, key = script.Key, started = *started](
                              const Context& ctx) { FollowScript(ctx, runner, task_id, key, started); });
  }

  void StartSkill(const std::optional<PostActionSource>& source) const {
    const Result<ChildSkill> skill = LoadChildSkill(ctx_, runner_.Pool, action_.ID);
    if (!skill) return NotStarted("", skill.error().Message());
    const Result<SkillChild> child = CreateSkillChild(ctx_, runner_.Pool, parent_, action_, *skill, source);
    if (!child) return NotStarted(skill->Name, child.error().Message());
    // The child's row exists by now and stays on a failure, so the reason names its key and id for
    // queuing it by hand.
    if (const Status queued = EnqueueViaWeb(ctx_, child->ID); !queued) {
      return NotStarted(skill->Name,
                        fmt::format("task {} was created but could not be queued ({}); it stays pending — "
                                    "start it from the dashboard; here, queue it with `POST "
                                    "/api/tasks/{}/enqueue`",
                                    child->Key, queued.error(), child->ID));
    }
    task_log_.Print("\n[post-action] skill '{}' queued as task {} (#{})\n", skill->Name, child->Key,
                    child->ID);
    Emit("post_action_started", {{"action", "skill"},
                                 {"skill", skill->Name},
                                 {"child_task_id", child->ID},
                                 {"child_task_key", child->Key}});
  }

  void StartTask() const {
    struct Target {
      std::string Key;
      std::string Title;
      std::string Status;
    };
    // Compared by id before the lookup, so a self-reference gets this reason and not one about its
    // status.
    if (action_.ID == parent_.ID) return NotStarted(parent_.Key, "a task cannot trigger itself");
    const auto target = runner_.Pool.QueryOne<Target>(
        ctx_, "SELECT task_key, title, status FROM tasks WHERE id = $1", action_.ID);
    if (!target) return NotStarted("", fmt::format("target task #{} no longer exists", action_.ID));
    if (target->Status != kStatusPending) {
      return NotStarted(target->Key,
                        fmt::format("target task {} is {}, not pending", target->Key, target->Status));
    }
    if (const Status queued = EnqueueViaWeb(ctx_, action_.ID); !queued) {
      return NotStarted(target->Key, fmt::format("could not queue task {}: {}", target->Key, queued.error()));
    }
    task_log_.Print("\n[post-action] queued task {} ({})\n", target->Key, target->Title);
    Emit("post_action_started",
         {{"action", "task"}, {"target_task_id", action_.ID}, {"target_task_key", target->Key}});
  }

 private:
  void Emit(std::string_view type, const events::Payload& payload) const {
    EmitRun(ctx_, runner_, parent_.ID, 0, type, payload);
  }

  // Gives the reason twice, to the log and in the event; `target` is empty when the failure came
  // before a name was known.
  void NotStarted(std::string_view target, std::string_view reason) const {
    task_log_.Print("\n[post-action] not started: {}\n", reason);
    Emit("post_action_failed", {{"action", action_.Type}, {"target", target}, {"error", reason}});
  }

  void ScriptNotStarted(std::string_view script, std::string_view reason) const {
    task_log_.Print("\n[post-script] not started: {}\n", reason);
    Emit("post_script_failed", {{"script", script}, {"error", reason}});
  }

  const Context& ctx_;
  const Runner& runner_;
  const TaskLog& task_log_;
  const PostActionParent& parent_;
  const PostAction& action_;
};

}  // namespace

void RunPostTaskAction(const Context& ctx, const Runner& runner, int64_t task_id, std::string_view task_key,
                       bool succeeded, const TaskLog& task_log,
                       const std::optional<PostActionSource>& source) {
  const Result<PostActionParent> parent = LoadParent(ctx, runner.Pool, task_id, task_key);
  if (!parent) return;
  const PostAction action = ParsePostAction(parent->ActionJSON, parent->LegacyScriptID);
  if (!action.Fires(succeeded)) return;

  const ActionStarter starter(ctx, runner, task_log, *parent, action);
  // The type was lowered in parsing and at most one of these matches; "none" or an unknown type
  // passes through without a log line or an event.
  if (action.Type == "script") starter.StartScript();
  if (action.Type == "skill") starter.StartSkill(source);
  if (action.Type == "task") starter.StartTask();
}

}  // namespace qv::runner
