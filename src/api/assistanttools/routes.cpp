/*
 * Gathers facts for a model from git, log files and the database, and answers each request with
 * one JSON object. Handlers reject malformed path values first, then check for the database if
 * they need it, and only then query. The diff route is the longest path: a row names the
 * repository and branch, the folders on disk decide what git compares, and BoundDiff masks and
 * shortens the result. Handlers share no mutable state, so they can be called in any order.
 */
#include "api/assistanttools/routes.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "api/assistanttools/diff.h"
#include "api/gitpanel/panel.h"
#include "api/log_tail.h"
#include "base/path.h"
#include "base/text.h"
#include "gitops/git.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "platform/proc/proc.h"
#include "platform/strutil/task_key.h"
#include "vault/redactor.h"

namespace qv::api::assistanttools {
namespace {

using namespace std::chrono_literals;

// One limit for the whole diff request: the query and every git call draw on the same 20 seconds.
constexpr Duration kDiffWork = 20s;
constexpr int64_t kDefaultLines = 120;
constexpr int64_t kMaxLines = 400;

// Shared by the missing pool and the failed query, which look alike to the caller. The tool's name
// is the one that the model reads, such as "repo_list needs the database, …".
json::Object Unavailable(std::string_view tool) {
  return {{"retrieval_status", "unavailable"},
          {"detail", std::string(tool) + " needs the database, which is not reachable right now"}};
}

// Git's output without its trailing line feeds, or nothing when it fails.
std::optional<std::string> Git(const Context& ctx, std::string_view dir, const proc::Argv& args) {
  gitops::Args git;
  for (const std::string& arg : args) git.push_back(gitops::Verbatim(arg));
  const gitops::GitResult run = gitops::RunGit(ctx, git, {.WorkDir = std::string(dir)});
  if (!run.OK()) return std::nullopt;
  return std::string(TrimRight(run.Stdout, "\n"));
}

// Folds failure into empty output, which suits lookups where both mean "not found". Use Git where
// an empty result is a valid answer, as for a diff without changes.
std::string GitText(const Context& ctx, std::string_view dir, proc::Argv args) {
  return Git(ctx, dir, std::move(args)).value_or("");
}

// Prefers the task's worktree, which also shows uncommitted work, and falls back to the task's
// branch in the repository's folder. An empty revision after that search means that there is
// nothing to compare.
Reply TaskDiff(const Deps& deps, const Request& request) {
  const std::string key = request.PathValue("task_key");
  // The key becomes part of a folder path further down, so it has to be checked before anything
  // else uses it.
  if (!strutil::SafeLogKey(key)) return DetailErr(400, "invalid task key");
  if (deps.Pool == nullptr) return WriteJSON(200, Unavailable("task_diff"));
  const CancelScope ctx = request.Ctx.WithTimeout(kDiffWork);
  // The left joins keep a task that has no repository or no run, so an absent row can only mean an
  // absent task. Every selected column may be null for that reason. If several tasks share the
  // key, the one with the highest id counts, and of its runs the latest.
  const auto row = deps.Pool->QueryOptional<
      std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                 std::optional<std::string>, std::optional<std::string>>>(
      ctx,
      "SELECT r.name, r.default_branch, run.branch, run.pr_url, run.status FROM tasks t "
      "LEFT JOIN repos r ON r.id = t.repo_id "
      "LEFT JOIN LATERAL (SELECT branch, pr_url, status FROM task_runs WHERE task_id = t.id ORDER BY id DESC "
      "LIMIT 1) run ON true WHERE t.task_key = $1 ORDER BY t.id DESC LIMIT 1",
      key);
  // Two layers are unwrapped here: the outer one is empty when the query failed, the inner one
  // when it found no task.
  if (!row) return WriteJSON(200, Unavailable("task_diff"));
  if (!*row) return DetailErr(404, "task not found");
  const auto& [repo, default_branch_value, branch_value, pr_url, run_status] = **row;
  const std::string default_branch = Or(default_branch_value.value_or(""), "main");
  const std::string branch = branch_value.value_or("");
  // The status starts as "ok", and each early exit below overwrites it through Merge. The fields
  // known from the database stay in the answer even when there is no diff.
  json::Object answer{{"task_key", key},
                      {"branch", branch},
                      {"pr_url", pr_url.value_or("")},
                      {"run_status", run_status.value_or("")},
                      {"retrieval_status", "ok"}};
  if (!repo || repo->empty()) {
    answer.Merge(
        {{"retrieval_status", "no_match"}, {"detail", "this task has no repository, so it has no diff"}});
    return WriteJSON(200, answer);
  }
  const gitops::Ops git = gitpanel::GitPanelOps(deps);
  const std::string worktree = git.TaskWorktreePath(key);
  const std::string checkout = path::Join(git.WorktreeDir, *repo);
  std::string dir;
  std::string revision;
  // "--end-of-options" keeps a branch that begins with "-" from being read as an option.
  if (os::IsDir(worktree)) {
    // Comparing against the merge base leaves out what the default branch gained since the task
    // began. With a single revision git compares against the files on disk, so edits to tracked
    // files show up before they are committed; untracked files do not.
    dir = worktree;
    answer.Set("source", "worktree");
    revision = GitText(ctx, dir, {"merge-base", "--end-of-options", "HEAD", default_branch});
    // A clone may hold the default branch only as a remote-tracking one.
    if (revision.empty())
      revision = GitText(ctx, dir, {"merge-base", "--end-of-options", "HEAD", "origin/" + default_branch});
    // With HEAD only uncommitted changes remain in the diff. A folder that git cannot read also
    // lands here; its diff then fails below and is reported as "unavailable".
    if (revision.empty()) revision = "HEAD";
  } else if (!branch.empty() && os::IsDir(checkout)) {
    dir = checkout;
    answer.Set("source", "branch");
    // The local branch wins over its remote-tracking copy. An unknown ref makes rev-parse fail
    // without output, so the loop moves on to the next one.
    for (const std::string& ref : {branch, "origin/" + branch}) {
      if (!GitText(ctx, dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", ref}).empty()) {
        // Three dots compare the ref with its merge base, as in "main...origin/agent/web-1", so
        // here too only the branch's own work appears.
        revision = default_branch + "..." + ref;
        break;
      }
    }
  }
  if (revision.empty()) {
    answer.Merge({{"retrieval_status", "no_match"},
                  {"detail", "neither the task's worktree nor its branch is on this host"}});
    return WriteJSON(200, answer);
  }
  // Git is called directly rather than through GitText, so that a failure is not mistaken for an
  // empty diff.
  const std::optional<std::string> stat = Git(ctx, dir, {"diff", "--stat", "--end-of-options", revision});
  const std::optional<std::string> diff = Git(ctx, dir, {"diff", "--end-of-options", revision});
  if (!stat || !diff) {
    answer.Merge(
        {{"retrieval_status", "unavailable"}, {"detail", "git could not compute the diff of " + revision}});
    return WriteJSON(200, answer);
  }
  BoundedDiff bounded = BoundDiff(*diff);
  // The stat is masked too, because file names can contain a secret; BoundDiff has already masked
  // the diff.
  answer.Merge({{"stat", vault::Redact(*stat).Text},
                {"truncated", bounded.Truncated},
                {"diff", std::move(bounded.Text)}});
  return WriteJSON(200, answer);
}

// The candidates stand in order of precedence and the first regular file wins. For "worker" that
// is the path in WORKER_LOG, then worker.log in the configured log folder, under the root's logs,
// in the temporary folder and in /tmp. An empty entry is skipped, and an empty result means that
// no log was found.
std::string LogFile(std::string_view name) {
  std::vector<std::string> candidates{os::Getenv(ToUpper(name) + "_LOG")};
  const std::string file = std::string(name) + ".log";
  if (const std::string dir = os::Getenv("QUORVANTELISK_LOG_DIR"); !dir.empty())
    candidates.push_back(path::Join(dir, file));
  candidates.push_back(path::Join(config::RootDir(), "logs", file));
  candidates.push_back(path::Join(os::TempRoot(), file));
  candidates.push_back(path::Join("/tmp", file));
  for (const std::string& candidate : candidates) {
    if (!candidate.empty() && os::IsRegularFile(candidate)) return candidate;
  }
  return "";
}

Reply LogTail(const Request& request) {
  const std::string name = request.PathValue("name");
  // The name goes into a variable name and a file path, so only these two fixed values may pass.
  if (name != "worker" && name != "web") return DetailErr(400, "log must be worker or web");
  // A missing, unreadable, zero or negative count becomes 120, and a larger one than 400 becomes
  // 400. The value is therefore positive when it is cast to size_t below.
  int64_t lines = ParseInt(request.Query("lines")).value_or(kDefaultLines);
  if (lines <= 0) lines = kDefaultLines;
  lines = std::min(lines, kMaxLines);
  const std::string file = LogFile(name);
  if (file.empty()) {
    return WriteJSON(200, json::Object{{"lines", json::Array{}},
                                       {"retrieval_status", "no_match"},
                                       {"detail", "no " + name + " log on this host"}});
  }
  return WriteJSON(
      200, json::Object{{"lines", TailLines(file, static_cast<size_t>(lines))}, {"retrieval_status", "ok"}});
}

// The first query decides between "ok" and "unavailable"; the totals after it fall back to zeros
// if theirs fail.
Reply AnalyticsSummary(const Deps& deps, const Request& request) {
  if (deps.Pool == nullptr) return WriteJSON(200, Unavailable("analytics_summary"));
  // Keeps the window between 1 and 365 days: 400 becomes 365, and 0 or text becomes 7.
  int64_t days = ParseInt(request.Query("days")).value_or(7);
  if (days <= 0) days = 7;
  days = std::min<int64_t>(days, 365);
  // No usable id means all repositories: the value is then bound as null, which makes the
  // repository condition true for every row.
  std::optional<int64_t> repo = ParseInt(request.Query("repo_id"));
  if (repo && *repo <= 0) repo.reset();
  // Tasks without a status are counted together with the pending ones, since the grouping uses the
  // replaced value.
  const auto statuses = deps.Pool->Query<std::tuple<std::string, int64_t>>(
      request.Ctx,
      "SELECT COALESCE(status, 'pending'), count(*) FROM tasks WHERE created_at >= now() - "
      "make_interval(days => "
      "$1::int) AND ($2::bigint IS NULL OR repo_id = $2) GROUP BY 1",
      days, repo);
  if (!statuses) return WriteJSON(200, Unavailable("analytics_summary"));
  json::Object by_status;
  for (const auto& [status, count] : *statuses) by_status.Set(status, count);
  // The window applies to the start of the run, not to the creation of its task, so an older task
  // can add runs and cost here without appearing in the counts by status.
  const auto runs = deps.Pool->QueryOne<std::tuple<double, int64_t, int64_t>>(
      request.Ctx,
      "SELECT COALESCE(sum(r.cost_usd), 0)::double precision, count(*), COALESCE(sum(r.turns), 0)::bigint "
      "FROM task_runs r JOIN tasks t ON t.id = r.task_id WHERE r.started_at >= now() - make_interval(days => "
      "$1::int) AND ($2::bigint IS NULL OR t.repo_id = $2)",
      days, repo);
  // Input includes cache writes and reads: 1000 input and 3 cache reads count as 1003. Each part
  // defaults to 0 on its own, because one null would void the whole sum of its event.
  const auto tokens = deps.Pool->QueryOne<std::tuple<int64_t, int64_t>>(
      request.Ctx,
      "SELECT COALESCE(sum(COALESCE((e.payload->>'input')::numeric, 0) + "
      "COALESCE((e.payload->>'cache_write')::numeric, "
      "0) + COALESCE((e.payload->>'cache_read')::numeric, 0)), 0)::bigint, "
      "COALESCE(sum(COALESCE((e.payload->>'output')::numeric, 0)), 0)::bigint FROM task_events e JOIN tasks "
      "t ON "
      "t.id = e.task_id WHERE e.event_type = 'token_usage_total' AND e.created_at >= now() - "
      "make_interval(days => "
      "$1::int) AND ($2::bigint IS NULL OR t.repo_id = $2)",
      days, repo);
  const auto [cost, run_count, turns] = runs.value_or(std::tuple<double, int64_t, int64_t>{0, 0, 0});
  const auto [input, output] = tokens.value_or(std::tuple<int64_t, int64_t>{0, 0});
  // The days are the bounded ones, so the reader sees the window that was really used; the
  // repository id is null when no filter applied.
  return WriteJSON(200,
                   json::Object{{"retrieval_status", "ok"},
                                {"days", days},
                                {"repo_id", repo},
                                {"tasks_by_status", std::move(by_status)},
                                {"runs", run_count},
                                {"turns", turns},
                                {"cost_usd", cost},
                                {"input_tokens", input},
                                {"output_tokens", output},
                                {"note", "cost_usd excludes subscription (max) runs, which report no cost"}});
}

Reply RepoList(const Deps& deps, const Request& request) {
  if (deps.Pool == nullptr) return WriteJSON(200, Unavailable("repo_list"));
  const auto rows = deps.Pool->Query<
      std::tuple<int64_t, std::string, std::optional<std::string>, std::optional<std::string>,
                 std::optional<std::string>, std::optional<std::string>>>(
      request.Ctx,
      "SELECT id, name, default_branch, provider, agent_vendor, claude_model FROM repos ORDER BY name");
  if (!rows) return WriteJSON(200, Unavailable("repo_list"));
  json::Array repos;
  // Null columns turn into empty strings, so every repository has the same fields.
  for (const auto& [id, name, branch, provider, vendor, model] : *rows) {
    repos.push_back(json::Object{{"id", id},
                                 {"name", name},
                                 {"default_branch", branch.value_or("")},
                                 {"provider", provider.value_or("")},
                                 {"agent_vendor", vendor.value_or("")},
                                 {"claude_model", model.value_or("")}});
  }
  return WriteJSON(200, json::Object{{"retrieval_status", "ok"}, {"repos", std::move(repos)}});
}

Reply TemplateList(const Deps& deps, const Request& request) {
  if (deps.Pool == nullptr) return WriteJSON(200, Unavailable("template_list"));
  const auto rows = deps.Pool->Query<
      std::tuple<int64_t, std::string, std::optional<std::string>, std::optional<std::string>,
                 std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>>(
      request.Ctx,
      "SELECT id, name, description, task_type, git_flow, agent_vendor, claude_model FROM task_templates "
      "ORDER BY "
      "name");
  if (!rows) return WriteJSON(200, Unavailable("template_list"));
  json::Array templates;
  for (const auto& [id, name, description, type, flow, vendor, model] : *rows) {
    // Masking comes before the cut, since half a secret at the edge would no longer be recognised.
    // A null task type reads as "coding".
    templates.push_back(
        json::Object{{"id", id},
                     {"name", name},
                     {"description", CapWithMarker(vault::Redact(description.value_or("")).Text, 400, "…")},
                     {"task_type", Or(type.value_or(""), "coding")},
                     {"git_flow", flow.value_or("")},
                     {"agent_vendor", vendor.value_or("")},
                     {"claude_model", model.value_or("")}});
  }
  return WriteJSON(200, json::Object{{"retrieval_status", "ok"}, {"templates", std::move(templates)}});
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  router.Handle("GET /internal/tasks/{task_key}/diff", Access::kToken, std::bind_front(TaskDiff, deps));
  // Takes no dependencies, so log tails still work when the database is down.
  router.Handle("GET /internal/logs/{name}/tail", Access::kToken, LogTail);
  router.Handle("GET /internal/analytics/summary", Access::kToken, std::bind_front(AnalyticsSummary, deps));
  router.Handle("GET /internal/repos", Access::kToken, std::bind_front(RepoList, deps));
  router.Handle("GET /internal/templates", Access::kToken, std::bind_front(TemplateList, deps));
}

}  // namespace qv::api::assistanttools
