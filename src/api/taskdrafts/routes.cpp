/*
 * Serves task drafts and backlog lookups. A draft is composed from the description, the
 * repository's defaults and a key and title free at that moment, and it is returned without being
 * stored. Both backlog routes reduce their input to a list of texts, from a path or from a task's
 * own fields, and share one resolver for the answer.
 */
#include "api/taskdrafts/routes.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/taskdrafts/identity.h"
#include "base/text.h"
#include "context/backlogrefs/backlogrefs.h"

namespace qv::api::taskdrafts {
namespace {

// One budget for the repository lookup and all uniqueness queries together, which also bounds the
// numbering loop.
constexpr Duration kGenerateLimit = 10s;

struct GenerateBody {
  std::string Description;
  std::optional<int64_t> RepoID;
  std::string TaskType;

  static void Fields(auto& self, auto&& field) {
    field("description", self.Description);
    field("repo_id", self.RepoID);
    field("task_type", self.TaskType);
  }
};

// Filled from the columns of the SELECT below by position, so the fields and the columns must keep
// the same order.
struct RepoDefaults {
  std::string Name;
  std::string Vendor;
  std::string Model;
};

// All empty when there is no such repository or it cannot be read.
RepoDefaults DefaultsOf(const Context& ctx, db::Execer& db, std::optional<int64_t> repo_id) {
  constexpr std::string_view kSelect =
      "SELECT name, COALESCE(agent_vendor, ''), COALESCE(claude_model, '') FROM repos WHERE id = $1::bigint";
  if (!repo_id) return {};
  return db.QueryOne<RepoDefaults>(ctx, kSelect, *repo_id).value_or(RepoDefaults());
}

// The two lookups fail differently: without the repository the draft merely lacks its defaults,
// but without a checked key and title there is no draft, only a 503.
Reply Generate(const Deps& deps, const Request& request) {
  constexpr std::string_view kUnchecked = "Could not check task key and title uniqueness. Please try again.";
  // A body that is not JSON counts as one without a description, but one too large to read says so.
  const GenerateBody body = TRY(OrError(httpapi::BindLenientJSON<GenerateBody>(request), 413));
  if (IsBlank(body.Description)) return ErrorErr(400, "A task description is required");
  // Comes after the description check, so a blank description gets its 400 even when there is no
  // database.
  if (deps.Pool == nullptr) return ErrorErr(503, kUnchecked);

  const CancelScope ctx = request.Ctx.WithTimeout(kGenerateLimit);
  // The defaulted type is used for both the key and the draft, so the two agree.
  const std::string task_type = IsBlank(body.TaskType) ? "coding" : body.TaskType;
  const RepoDefaults repo = DefaultsOf(ctx, *deps.Pool, body.RepoID);
  const Result<TaskIdentity> identity =
      UniqueTaskIdentity(ctx, *deps.Pool, repo.Name, task_type, DeriveTaskTitle(body.Description));
  if (!identity) return ErrorErr(503, kUnchecked);

  json::Object draft{{"title", identity->Title},
                     {"description", body.Description},
                     {"acceptance", "All tests pass and requirements met."},
                     {"task_type", task_type},
                     {"task_key", identity->Key}};
  // Left out when empty, so the reader sees no setting at all instead of a blank one.
  if (!repo.Vendor.empty()) draft.Set("agent_vendor", repo.Vendor);
  if (!repo.Model.empty()) draft.Set("claude_model", repo.Model);
  return WriteJSON(200, draft);
}

using Texts = std::vector<std::string>;

// Wraps a bare path as the mention a task text would contain: "docs/a" becomes "@Backlog: docs/a",
// and the resolver needs no second way in.
Texts MentionOf(const std::string& path) { return {"@Backlog: " + path}; }

// Returns title, description and acceptance as one array, with nulls in the last two made empty.
// If several tasks share the key, the highest id wins.
Result<Texts> TextsOfTask(const Deps& deps, const Context& ctx, std::string_view key) {
  constexpr std::string_view kSelect = R"(
      SELECT ARRAY[title, COALESCE(description, ''), COALESCE(acceptance, '')]
      FROM tasks WHERE task_key = $1 ORDER BY id DESC LIMIT 1)";
  if (deps.Pool == nullptr) return ErrorErr(404, "database not configured");
  return OrError(deps.Pool->QueryOne<Texts>(ctx, kSelect, key), 404, "task not found");
}

// Mentions that lead nowhere do not make the request fail: "ok" stays true and they are listed
// under "unresolved". Empty lists are sent as null, not as [].
json::Object ResolveBacklog(const Deps& deps, const Context& ctx, const Texts& texts) {
  const backlogrefs::Resolved resolved = backlogrefs::Resolve(ctx, deps.Pool, deps.Log, texts);
  return {{"ok", true},
          {"folders", json::NullIfEmpty(resolved.Folders)},
          {"unresolved", json::NullIfEmpty(resolved.Unresolved)},
          {"markdown", backlogrefs::Render(resolved.Folders)}};
}

Reply Backlog(const Deps& deps, const Request& request) {
  const std::string path = request.Query("path");
  if (path.empty()) return ErrorErr(400, "path query parameter is required");
  return WriteJSON(200, ResolveBacklog(deps, request.Ctx, MentionOf(path)));
}

Reply TaskBacklog(const Deps& deps, const Request& request) {
  const std::string key = request.PathValue("task_key");
  const std::string path = request.Query("path");
  // A path in the query takes the place of the task's texts. The task is then not looked up, and
  // its key is only echoed in the answer.
  const Texts texts =
      TRY(path.empty() ? TextsOfTask(deps, request.Ctx, key) : Result<Texts>(MentionOf(path)));
  json::Object answer = ResolveBacklog(deps, request.Ctx, texts);
  answer.Set("task_key", key);
  return WriteJSON(200, answer);
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  // bind_front stores its own copy of deps in each handler, so the handlers do not depend on the
  // caller's object staying alive.
  router.Handle("POST /internal/generate-task", Access::kOpen, std::bind_front(Generate, deps));
  router.Handle("GET /internal/backlog", Access::kOpen, std::bind_front(Backlog, deps));
  router.Handle("GET /internal/tasks/{task_key}/backlog", Access::kOpen, std::bind_front(TaskBacklog, deps));
}

}  // namespace qv::api::taskdrafts
