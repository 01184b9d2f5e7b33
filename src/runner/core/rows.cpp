/*
 * Reads a task and its repository from the database and derives from the rows what a run starts
 * with: vendor, model, turn limit and the session to resume. The vendor is settled before the
 * model, since a repository's model counts only for the repository's own vendor. A failed load of
 * a task or repository goes back to the caller, while the repository name and the session fall
 * back to an empty string.
 */
#include "runner/core/rows.h"

#include "backends/vendors/models.h"
#include "base/collections.h"
#include "base/text.h"
#include "gitops/provider.h"
#include "platform/catalog/models.h"
#include "vault/redactor.h"
#include "vault/service.h"

namespace qv::runner {

bool RepoRow::IsLocal() const { return gitops::IsLocalProvider(Provider); }

std::string RepoRow::ModelFor(std::string_view vendor) const {
  return vendor == AgentVendor ? ClaudeModel : "";
}

std::string TaskVendor(const TaskRow& task) { return Or(task.AgentVendor, catalog::kAnthropic); }

std::string TaskModel(const TaskRow& task, const RepoRow& repo) {
  // With a task for openai that names no model and a repository set to anthropic, ModelFor gives
  // "", so the repository's model does not reach another vendor.
  const std::string vendor = TaskVendor(task);
  return vendors::ResolveModel(vendor, Or(task.ClaudeModel, repo.ModelFor(vendor)));
}

Result<TaskRow> LoadTask(const Context& ctx, db::Execer& db, int64_t task_id) {
  // The order of the columns must match TaskRow::Columns. The three limits and repo_id have no
  // COALESCE, so that NULL stays apart from a set value.
  return db.QueryOne<TaskRow>(ctx, R"(
      SELECT id, task_key, title, COALESCE(description, ''), COALESCE(acceptance, ''),
             COALESCE(skip_verify, FALSE), LOWER(COALESCE(task_type, 'coding')),
             COALESCE(is_continuation, FALSE), COALESCE(compacted_context, ''), COALESCE(backup_model, ''),
             COALESCE(backup_vendor, ''), COALESCE(agent_vendor, ''), COALESCE(claude_model, ''), max_turns,
             max_cost_usd, max_wall_seconds, COALESCE(mode, 'autonomous'),
             COALESCE(NULLIF(git_flow, ''), 'branch'), repo_id, COALESCE(created_by, ''),
             COALESCE(review_loop, FALSE), COALESCE(review_vendor, ''), COALESCE(review_model, ''),
             COALESCE(review_max_rounds, 2), COALESCE(mcp_mode, 'repo')
      FROM tasks WHERE id = $1)",
                              task_id);
}

Result<RepoRow> LoadRepo(const Context& ctx, db::Execer& db, int64_t repo_id) {
  RepoRow repo = TRY(db.QueryOne<RepoRow>(ctx, R"(
      SELECT id, name, COALESCE(gitea_url, ''), COALESCE(gitea_owner, ''), COALESCE(gitea_repo, ''),
             COALESCE(gitea_token, ''), COALESCE(clone_url, ''), COALESCE(default_branch, 'main'),
             COALESCE(provider, ''), COALESCE(NULLIF(agent_vendor, ''), 'anthropic'),
             COALESCE(claude_model, ''), COALESCE(claude_allowed_tools, ''),
             COALESCE(max_retries, 2), COALESCE(timeout_minutes, 60), COALESCE(pre_cmd, ''),
             COALESCE(build_cmd, ''), COALESCE(test_cmd, ''), COALESCE(lint_cmd, '')
      FROM repos WHERE id = $1)",
                                          repo_id));
  // Resolved first, so that the redactor learns the secret and not the reference to it.
  repo.GiteaToken = vault::ResolveRefValue(ctx, repo.GiteaToken);
  vault::RegisterNamed("GITEA_TOKEN", repo.GiteaToken);
  return repo;
}

std::string LoadRepoName(const Context& ctx, db::Execer& db, std::optional<int64_t> repo_id) {
  if (!repo_id) return "";
  return db.QueryOne<std::string>(ctx, "SELECT name FROM repos WHERE id = $1", *repo_id).value_or("");
}

bool IsLightTask(std::string_view task_type, std::optional<int64_t> repo_id) {
  return !repo_id || IsOneOf(task_type, {"skill", "research", "admin"});
}

std::optional<int64_t> TurnLimit(std::optional<int64_t> of_job, std::optional<int64_t> of_task) {
  constexpr int64_t kDefaultTurns = 50;
  constexpr int64_t kUnlimitedTurns = -1;
  // A job's -1 wins over a task's 20 and lifts the limit; with neither set the result is 50.
  const int64_t turns = of_job.value_or(of_task.value_or(kDefaultTurns));
  return turns == kUnlimitedTurns ? std::nullopt : std::optional(turns);
}

std::string TakeContinuation(const Context& ctx, db::Execer& db, int64_t task_id) {
  // Runs without a session are passed over, so a newer run that stored none does not hide an older
  // session.
  const Result<std::string> session =
      db.QueryOne<std::string>(ctx,
                               "SELECT session_id FROM task_runs WHERE task_id = $1 AND session_id IS NOT "
                               "NULL ORDER BY id DESC LIMIT 1",
                               task_id);
  // Cleared even when no session was found. A failed update is ignored, and the session is still
  // returned.
  db.Exec(ctx, "UPDATE tasks SET is_continuation = FALSE WHERE id = $1", task_id).Ignore();
  return session.value_or("");
}

}  // namespace qv::runner
