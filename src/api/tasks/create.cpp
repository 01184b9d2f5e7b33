/*
 * Checks a request for a new task, finds its repository and skill, and stores it as a pending row;
 * a second handler runs a stored task again. Nothing is written until every check has passed. The
 * row is stored before the dashboard is asked to queue it, so a queue that fails leaves a task
 * that can be run later. Create reports such a failure inside a 200 answer, since the task exists,
 * while RunAgain refuses with 502, since queuing was all it had to do.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/repos/resolve.h"
#include "api/tasks/handlers.h"
#include "backends/vendors/models.h"
#include "backends/vendors/pi/config.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/catalog/models.h"
#include "platform/config/config.h"
#include "platform/db/errors.h"
#include "platform/settings/agents.h"
#include "platform/strutil/task_key.h"
#include "runner/control/enqueue.h"

// Filing a task, and running one again, for the tool server that agents call. Both leave the job to the
// dashboard, which owns the queue's insertions.
namespace qv::api::tasks {
namespace {

constexpr std::string_view kTaskTypes[] = {"coding", "test", "script", "skill", "research", "admin"};
constexpr std::string_view kGitFlows[] = {"branch", "commit", "patch", "untracked"};
// A body without a mode is stored as "max" by the INSERT.
constexpr std::string_view kBillingModes[] = {"max", "api"};
constexpr size_t kMaxKeyChars = 64;
constexpr size_t kMaxModelChars = 64;

// A field that the request leaves out keeps the default given here. An empty optional is stored as
// NULL, except the mode, which has its default in the INSERT.
struct CreateBody {
  std::string Title;
  std::string Description;
  std::string Acceptance;
  std::string TaskKey;
  std::string TaskType = "coding";
  std::string AgentVendor = "anthropic";
  std::optional<std::string> ClaudeModel;
  std::optional<std::string> ClaudeMode;
  int64_t Priority = 3;
  std::string GitFlow = "branch";
  std::optional<int64_t> MaxTurns;
  bool SkipVerify = false;
  bool Enqueue = true;
  std::optional<int64_t> RepoID;
  // Looked at only when no repo_id is given.
  std::string RepoPath;
  std::string SkillName;
  // Stored only together with a skill; without one the column stays NULL.
  json::Object SkillParams;
  std::vector<int64_t> DependsOn;
  std::optional<double> MaxCostUSD;
  std::optional<int64_t> MaxWallSeconds;
  std::string CreatedBy = "mcp";

  static void Fields(auto& self, auto&& field) {
    field("title", self.Title);
    field("description", self.Description);
    field("acceptance", self.Acceptance);
    field("task_key", self.TaskKey);
    field("task_type", self.TaskType);
    field("agent_vendor", self.AgentVendor);
    field("claude_model", self.ClaudeModel);
    field("claude_mode", self.ClaudeMode);
    field("priority", self.Priority);
    field("git_flow", self.GitFlow);
    field("max_turns", self.MaxTurns);
    field("skip_verify", self.SkipVerify);
    field("enqueue", self.Enqueue);
    field("repo_id", self.RepoID);
    field("repo_path", self.RepoPath);
    field("skill_name", self.SkillName);
    field("skill_params", self.SkillParams);
    field("depends_on", self.DependsOn);
    field("max_cost_usd", self.MaxCostUSD);
    field("max_wall_seconds", self.MaxWallSeconds);
    field("created_by", self.CreatedBy);
  }
};

template <size_t N>
bool OneOf(std::string_view value, const std::string_view (&allowed)[N]) {
  return std::find(std::begin(allowed), std::end(allowed), value) != std::end(allowed);
}

// The other types, skill, research and admin, can be filed without a repository.
bool NeedsRepo(std::string_view type) { return type == "coding" || type == "test" || type == "script"; }

// A pi model is known by the endpoints set up for it, which are read through the database, and
// those of other vendors by the catalog. An alias for a vendor's latest model passes as well.
bool KnownModel(const Context& ctx, db::Execer& db, std::string_view vendor, std::string_view model) {
  const auto models = vendor == catalog::kPi ? vendors::PiModelEntries(settings::ReadPiEndpoints(ctx, &db))
                                             : catalog::Models(vendor);
  for (const auto& entry : models) {
    if (entry.ID == model) return true;
  }
  for (const auto& alias : vendors::LatestAliases(vendor)) {
    if (alias.ID == model) return true;
  }
  return false;
}

// The refusals of values that the task row or the agent registry does not take.
Status Validate(const Context& ctx, db::Execer& db, const CreateBody& body) {
  // The first fault found is the one reported, so a body with several is refused for one at a
  // time.
  if (IsBlank(body.Title)) return DetailErr(422, "title is required");
  // The length counts bytes. The character check refuses keys such as "../x", which would lead out
  // of a folder if used in a file name.
  if (body.TaskKey.empty() || body.TaskKey.size() > kMaxKeyChars || !strutil::SafeLogKey(body.TaskKey)) {
    return DetailErr(422, "task_key {} is not a valid task key", Quoted(body.TaskKey));
  }
  if (!OneOf(body.TaskType, kTaskTypes))
    return DetailErr(422, "task_type {} is not a task type", Quoted(body.TaskType));
  if (!OneOf(body.AgentVendor, catalog::kVendors)) {
    return DetailErr(422, "agent_vendor {} is not an agent vendor", Quoted(body.AgentVendor));
  }
  // The vendor was checked above, so the lookup starts from a known one. The length test comes
  // first and spares the lookup for an overlong name. A body without a model is not checked.
  if (body.ClaudeModel && (body.ClaudeModel->size() > kMaxModelChars ||
                           !KnownModel(ctx, db, body.AgentVendor, *body.ClaudeModel))) {
    return DetailErr(422, "claude_model {} is not a model of {}", Quoted(*body.ClaudeModel),
                     body.AgentVendor);
  }
  if (body.ClaudeMode && !OneOf(*body.ClaudeMode, kBillingModes)) {
    return DetailErr(422, "claude_mode {} is not a billing mode", Quoted(*body.ClaudeMode));
  }
  if (body.Priority < 1 || body.Priority > 4) return DetailErr(422, "priority must be from 1 to 4");
  if (!OneOf(body.GitFlow, kGitFlows))
    return DetailErr(422, "git_flow {} is not a git flow", Quoted(body.GitFlow));
  if (body.MaxTurns && *body.MaxTurns < 1) return DetailErr(422, "max_turns must be at least 1");
  // The test asks whether the value lies inside the range and negates that, so a NaN, for which
  // both comparisons are false, is refused too.
  if (body.MaxCostUSD && !(*body.MaxCostUSD >= 0 && *body.MaxCostUSD < 1e6)) {
    return DetailErr(422, "max_cost_usd must be from 0 to 999999");
  }
  if (body.MaxWallSeconds && (*body.MaxWallSeconds < 1 || *body.MaxWallSeconds > INT32_MAX)) {
    return DetailErr(422, "max_wall_seconds must be at least 1");
  }
  for (int64_t id : body.DependsOn) {
    // The upper bound lets Create narrow these ids to 32 bits without changing a value.
    if (id < 1 || id > INT32_MAX) return DetailErr(422, "depends_on holds an invalid task id {}", id);
  }
  return {};
}

// The repository that the body names by id or by folder; none for a folder that no repository holds.
Result<std::optional<int64_t>> ChooseRepo(const Context& ctx, db::Execer& db, const CreateBody& body) {
  // An id wins over a folder, and an unknown id is an error. An unknown folder only yields none,
  // because whether a repository is needed depends on the task's type, which Create checks next.
  if (body.RepoID) {
    if (!TRY(db.QueryOptional<int64_t>(ctx, "SELECT id FROM repos WHERE id = $1", *body.RepoID))) {
      return DetailErr(422, "repo_id {} is not a registered repository", *body.RepoID);
    }
    return body.RepoID;
  }
  // A relative path counts as no path at all.
  if (body.RepoPath.empty() || !path::IsAbs(body.RepoPath)) return std::optional<int64_t>();
  // The folder may lie below the repository's own: with a repository at /work/demo, /work/demo/src
  // finds it.
  const auto holder = TRY(repos::FindHolder(ctx, db, body.RepoPath, config::Current()->WorktreeRoot()));
  if (!holder) return std::optional<int64_t>();
  return std::optional<int64_t>(holder->RepoID);
}

// No name means no skill, but a name that is not registered is refused. The name is trimmed and
// lower-cased first, so " Deploy " looks for "deploy".
Result<std::optional<int64_t>> SkillID(const Context& ctx, db::Execer& db, std::string_view name) {
  if (name.empty()) return std::optional<int64_t>();
  auto id = TRY(db.QueryOptional<int64_t>(ctx, "SELECT id FROM skills WHERE name = $1", TrimLower(name)));
  if (!id) return DetailErr(422, "skill_name {} is not a registered skill", Quoted(name));
  return id;
}

// Turns a failure into fields of the answer instead of an error, because the task is already
// stored by then.
json::Object EnqueueOutcome(const Context& ctx, int64_t task_id) {
  const Status queued = runner::EnqueueViaWeb(ctx, task_id);
  if (queued) return json::Object{{"enqueued", true}};
  return json::Object{{"enqueued", false}, {"detail", queued.error().Message()}};
}

}  // namespace

Reply Create(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(deps.RequirePool());
  // A body that cannot be read answers 422, while one over the size limit keeps its own 413.
  const auto body = TRY(OrDetail(BindJSON<CreateBody>(request), 422, "invalid body: {}"));
  TRY(Validate(request.Ctx, pool, body));
  const std::optional<int64_t> repo = TRY(ChooseRepo(request.Ctx, pool, body));
  if (!repo && NeedsRepo(body.TaskType)) {
    return DetailErr(
        422, "repo_id is required: a {} task needs a repository, and no registered repository holds {}",
        body.TaskType, Quoted(body.RepoPath));
  }
  const std::optional<int64_t> skill = TRY(SkillID(request.Ctx, pool, body.SkillName));

  // Keys are compared without regard to case, so "demo-1" clashes with "DEMO-1". NULL never equals
  // NULL in SQL; COALESCE turns a missing repository into 0 on both sides, so that tasks without
  // one are checked against each other too.
  const auto taken = TRY(pool.QueryOptional<int64_t>(request.Ctx,
                                                     "SELECT id FROM tasks WHERE upper(task_key) = upper($1) "
                                                     "AND COALESCE(repo_id, 0) = COALESCE($2, 0) LIMIT 1",
                                                     body.TaskKey, repo));
  if (taken) return DetailErr(409, "task key {} is taken in this repository", body.TaskKey);

  // Validate has bounded each id to 32 bits, so nothing is lost here.
  std::vector<int32_t> depends_on(body.DependsOn.begin(), body.DependsOn.end());
  const std::optional<std::string> params =
      skill ? std::optional<std::string>(json::Encode(body.SkillParams)) : std::nullopt;
  auto inserted = pool.QueryOne<int64_t>(
      request.Ctx, R"(
      INSERT INTO tasks (repo_id, task_key, title, description, acceptance, priority, status, agent_vendor,
                         claude_model, claude_mode, git_flow, max_turns, skip_verify, task_type, skill_id,
                         skill_params, depends_on, max_cost_usd, max_wall_seconds, created_by)
      VALUES ($1, $2, $3, $4, $5, $6, 'pending', $7, $8, COALESCE($9, 'max'), $10, $11, $12, $13, $14,
              $15::jsonb, $16, $17, $18, $19)
      RETURNING id)",
      repo, body.TaskKey, body.Title, body.Description, body.Acceptance, body.Priority, body.AgentVendor,
      body.ClaudeModel, body.ClaudeMode, body.GitFlow, body.MaxTurns, body.SkipVerify, body.TaskType, skill,
      params, depends_on, body.MaxCostUSD, body.MaxWallSeconds, Cap(body.CreatedBy, 136));
  // Two requests at the same time can both pass the lookup above. The one whose insert then breaks
  // a unique constraint gets the same 409 as if the lookup had found the key.
  if (!inserted && db::IsUniqueViolation(inserted.error())) {
    return DetailErr(409, "task key {} is taken in this repository", body.TaskKey);
  }
  const int64_t task_id = TRY(std::move(inserted));

  // The answer starts with enqueued false, and the outcome of queuing overwrites it. A false
  // without a detail therefore means that queuing was not asked for, and one with a detail that it
  // failed.
  json::Object answer{
      {"task_id", task_id}, {"task_key", body.TaskKey}, {"status", "pending"}, {"enqueued", false}};
  if (body.Enqueue) answer.Merge(EnqueueOutcome(request.Ctx, task_id));
  return WriteJSON(200, answer);
}

Reply RunAgain(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(deps.RequirePool());
  const std::string key = request.PathValue("task_key");
  // Keys can repeat across repositories, and the newest task wins. A NULL status reads as an empty
  // string, which fits the tuple and does not block the run.
  const auto task = TRY(pool.QueryOptional<std::tuple<int64_t, std::string>>(
      request.Ctx, "SELECT id, COALESCE(status, '') FROM tasks WHERE task_key = $1 ORDER BY id DESC LIMIT 1",
      key));
  if (!task) return DetailErr(404, "task not found: {}", key);
  const auto& [task_id, status] = *task;
  // A task at work must not be queued a second time. Any other status goes on to the dashboard.
  if (status == "running" || status == "verifying") return DetailErr(409, "task {} is {}", key, status);
  if (Status queued = runner::EnqueueViaWeb(request.Ctx, task_id); !queued) {
    return DetailErr(502, "the dashboard could not queue the task: {}", queued.error().Message());
  }
  return WriteJSON(200, {{"ok", true}, {"task_id", task_id}, {"task_key", key}, {"enqueued", true}});
}

}  // namespace qv::api::tasks
