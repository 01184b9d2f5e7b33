/*
 * Serves workflows and their templates to the dashboard. Handlers that change a workflow build an
 * engine for the request and let it do the work, while the lists and pages read the database
 * directly, with JSON partly assembled in SQL. Templates go through WorkflowTemplates over the
 * same pool. Handlers check the path id and the pool before they read a body or run a query.
 * Except in TaskWorkflow, failures of the engine, queries and templates pass through AnswerErr,
 * which picks the HTTP status.
 */
#include "api/workflows/routes.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/scope/scope.h"
#include "base/collections.h"
#include "base/text.h"
#include "platform/config/config.h"
#include "runner/control/enqueue.h"
#include "workflows/core/errors.h"
#include "workflows/engine/blobs.h"
#include "workflows/engine/engine.h"
#include "workflows/engine/rows.h"
#include "workflows/templates/templates.h"

namespace qv::api::workflows {
namespace {

namespace wf = qv::workflows;

// 1 << 20 is 1,048,576 bytes, and 64 << 10 below is 65,536. Guidance is a short note, so it gets
// the smaller limit.
constexpr size_t kMaxBody = 1 << 20;
constexpr size_t kMaxGuidanceBody = 64 << 10;

// The engine of one request. Parks made here send no notice: the operator made them.
wf::WorkflowEngine Engine(const Deps& deps) {
  // Built anew on each call, so the artifact directory is taken from the configuration current at
  // that moment. The pool is passed on as it is; callers run RequirePool first.
  return {.Pool = deps.Pool,
          .Blobs = wf::FileBlobs(config::Current()->ArtifactDir),
          .Log = deps.Log,
          .Enqueue = runner::EnqueueViaWeb,
          .Notify = nullptr,
          .CancelTask = deps.CancelTask};
}

// Turns an error into an answer: unknown workflow 404, invalid input 400, an action its state does
// not allow 409. A database outage is told apart from other failures, which end as 500 with their
// message.
Error AnswerErr(const Error& err) {
  const std::string& text = err.Message();
  if (err.Is(wf::kErrWorkflowNotFound)) return DetailErr(404, text);
  if (err.Is(wf::kErrWorkflowInvalid)) return DetailErr(400, text);
  if (err.Is(wf::kErrWorkflowNotAllowed)) return DetailErr(409, text);
  if (httpapi::IsDatabaseOutage(err)) return httpapi::UnavailableErr(err, "detail");
  return DetailErr(500, text);
}

// Lets a call be written as TRY(OrAnswer(...)): a value passes through, and an error is already
// the HTTP answer by the time TRY returns it.
template <class T>
Result<T> OrAnswer(Result<T> result) {
  if (!result) return AnswerErr(result.error());
  return result;
}

// Gives the pointer back only when it is not null, so callers may dereference the result of TRY at
// once.
Result<db::Pool*> RequirePool(const Deps& deps) {
  if (deps.Pool == nullptr) return DetailErr(503, "database unavailable");
  return deps.Pool;
}

Result<int64_t> WorkflowID(const Request& request) {
  return scope::PathID(request, "id", "invalid workflow id");
}

Result<int64_t> TemplateID(const Request& request) {
  return scope::PathID(request, "id", "invalid template id");
}

// Gives one plain message for a body that cannot be decoded, without the decoder's details.
template <class T>
Result<T> Body(const Request& request) {
  return OrDetail(BindJSON<T>(request, kMaxBody), 400, "invalid body");
}

struct GuidanceBody {
  std::string Guidance;

  static void Fields(auto& self, auto&& field) { field("guidance", self.Guidance); }
};

// Optional: an empty or blank body is no guidance.
Result<std::string> Guidance(const Request& request) {
  // Reads the raw text instead of binding it directly, because an empty body is not valid JSON and
  // has to be accepted here. An object without guidance also gives an empty string.
  const Result<std::string> text = ReadBody(request, kMaxGuidanceBody);
  TRY(OrDetail(text, 400, "invalid body"));
  if (IsBlank(*text)) return std::string();
  Result<GuidanceBody> body = json::Decode<GuidanceBody>(*text);
  if (!body) return DetailErr(400, "invalid body");
  return std::move(body->Guidance);
}

Reply List(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(RequirePool(deps));
  const int64_t limit = scope::ClampLimit(request, 100, 500);
  // WorkflowColumns supplies the column list, so that the SELECT and WorkflowRow stay in step.
  // Descending ids put the newest workflows first, and the limit then cuts off the oldest.
  const std::vector<wf::WorkflowRow> rows = TRY(OrAnswer(pool.Query<wf::WorkflowRow>(
      request.Ctx, fmt::format("SELECT {} FROM workflows ORDER BY id DESC LIMIT $1", wf::WorkflowColumns()),
      limit)));
  return WriteJSON(200, json::Object{{"workflows", Transform(rows, wf::FromRow)}});
}

Reply Start(const Deps& deps, const Request& request) {
  // Only the check matters here, since Engine takes the pool from deps itself.
  TRY(RequirePool(deps));
  const wf::WorkflowStart start = TRY(Body<wf::WorkflowStart>(request));
  return WriteJSON(200, TRY(OrAnswer(Engine(deps).Start(request.Ctx, start))));
}

Reply Signoffs(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(RequirePool(deps));
  // jsonb_agg over no rows is NULL, and COALESCE makes that an empty array. The -> operator keeps
  // the JSON type, so a numeric artifact_id stays a number, while ->> gives the text that the
  // comparison with 'signoff' needs.
  const json::Raw signoffs = TRY(OrAnswer(pool.QueryOne<json::Raw>(request.Ctx, R"(
      SELECT COALESCE(jsonb_agg(jsonb_build_object(
               'id', id, 'key', key, 'title', title, 'task_key', status_detail->'task_key',
               'step', status_detail->'step', 'artifact_id', status_detail->'artifact_id') ORDER BY id),
             '[]'::jsonb)
      FROM workflows WHERE status = 'waiting' AND status_detail->>'kind' = 'signoff')")));
  return WriteJSON(200, json::Object{{"signoffs", json::Value(signoffs)}});
}

struct WorkflowPage {
  wf::WorkflowRow Flow;
  std::string RepoName;
  json::Raw Phases;

  static void Columns(auto& self, auto&& read) {
    // Columns are read by position: the workflow's own first, then the repo name, then the phases.
    // The SELECT in Get must keep this order.
    wf::WorkflowRow::Columns(self.Flow, read, self.RepoName, self.Phases);
  }
};

// One item per task; its artifact is the step's output file, else its output kind, else the primary one,
// else the newest.
constexpr std::string_view kPhases = R"(
    SELECT COALESCE(jsonb_agg(jsonb_build_object(
             'task_id', t.id, 'task_key', t.task_key, 'title', t.title, 'status', COALESCE(t.status, ''),
             'phase', COALESCE(t.workflow_phase, ''),
             'vendor', COALESCE(NULLIF(a.vendor, ''), NULLIF(t.agent_vendor, ''), ''),
             'model', COALESCE(NULLIF(a.model, ''), NULLIF(t.claude_model, ''), ''),
             'cost_usd', COALESCE((SELECT SUM(r.cost_usd) FROM task_runs r WHERE r.task_id = t.id), 0),
             'pr_url', (SELECT r.pr_url FROM task_runs r WHERE r.task_id = t.id AND r.pr_url IS NOT NULL
                        ORDER BY r.id DESC LIMIT 1),
             'artifact', CASE WHEN a.id IS NULL THEN NULL ELSE jsonb_build_object(
                           'id', a.id, 'logical_path', a.logical_path, 'kind', a.kind) END) ORDER BY t.id),
           '[]'::jsonb)
    FROM tasks t
    LEFT JOIN LATERAL (
      SELECT step->'output' AS output
      FROM jsonb_array_elements(CASE jsonb_typeof(w.definition) WHEN 'array' THEN w.definition
                                ELSE '[]'::jsonb END) step
      WHERE step->>'key' = t.workflow_phase LIMIT 1) s ON TRUE
    LEFT JOIN LATERAL (
      SELECT x.id, x.logical_path, x.kind, x.vendor, x.model FROM artifacts x
      WHERE x.task_id = t.id AND x.deleted_at IS NULL
      ORDER BY x.logical_path = COALESCE(s.output->>'file', '') DESC,
               x.kind = COALESCE(s.output->>'kind', '') DESC, x."primary" DESC, x.updated_at DESC, x.id DESC
      LIMIT 1) a ON TRUE
    WHERE t.workflow_id = w.id)";

// Loads the whole page with one statement, so the workflow, its repo name and its phases come from
// the same view of the data.
Reply Get(const Deps& deps, const Request& request) {
  const int64_t id = TRY(WorkflowID(request));
  db::Pool& pool = *TRY(RequirePool(deps));
  // kPhases is a subquery that refers to the outer row as w, so the alias must stay. In it,
  // comparisons sorted DESC put true first: if the step's output file is "plan.md", an artifact
  // with that logical path comes before one that matches only in kind. The LEFT JOIN keeps
  // workflows without a repo, whose name is then empty.
  const std::optional<WorkflowPage> page =
      TRY(OrAnswer(pool.QueryOptional<WorkflowPage>(request.Ctx,
                                                    fmt::format(R"(SELECT {}, COALESCE(r.name, ''), ({})
                     FROM workflows w LEFT JOIN repos r ON r.id = w.repo_id WHERE w.id = $1)",
                                                                wf::WorkflowColumns("w"), kPhases),
                                                    id)));
  if (!page) return AnswerErr(wf::kErrWorkflowNotFound);
  return WriteJSON(200, json::Object{{"workflow", wf::FromRow(page->Flow)},
                                     {"repo_name", page->RepoName},
                                     {"phases", json::Value(page->Phases)}});
}

// One route serves these actions. The id and the pool are checked before the action's name, so a
// bad id is reported even when the action is unknown too.
Reply Action(const Deps& deps, const Request& request) {
  const int64_t id = TRY(WorkflowID(request));
  TRY(RequirePool(deps));
  const std::string action = request.PathValue("action");
  const wf::WorkflowEngine engine = Engine(deps);
  const Context& ctx = request.Ctx;
  Status done;
  if (action == "park") {
    done = engine.Park(ctx, id);
  } else if (action == "pause") {
    done = engine.Pause(ctx, id);
  } else if (action == "cancel") {
    done = engine.Cancel(ctx, id);
  } else if (action == "resume") {
    done = engine.Resume(ctx, id);
  } else if (action == "approve") {
    // TRY sits inside the argument: guidance that cannot be read returns from Action before the
    // engine is called, and the workflow stays as it was.
    done = engine.ApproveWithGuidance(ctx, id, TRY(Guidance(request)));
  } else if (action == "force-next") {
    done = engine.ForceNext(ctx, id, TRY(Guidance(request)));
  } else {
    return DetailErr(404, "unknown workflow action");
  }
  if (!done) return AnswerErr(done.error());
  // Reads the workflow again, so the answer shows the state after the action. The read is a
  // separate step: if it fails, the request reports an error although the action has already been
  // carried out.
  return WriteJSON(200, TRY(OrAnswer(engine.Get(ctx, id))));
}

Reply Delete(const Deps& deps, const Request& request) {
  const int64_t id = TRY(WorkflowID(request));
  TRY(RequirePool(deps));
  // The error is taken from the status directly, as there is no value to unwrap; success answers
  // with the deleted id.
  if (Status deleted = Engine(deps).Delete(request.Ctx, id); !deleted) return AnswerErr(deleted.error());
  return WriteJSON(200, json::Object{{"deleted", id}});
}

struct TaskWorkflowRow {
  wf::WorkflowRow Flow;
  std::string TaskKey;
  std::string Phase;

  static void Columns(auto& self, auto&& read) {
    // Read by position, like WorkflowPage: the SELECT must list the task key and then the phase
    // after the workflow's columns.
    wf::WorkflowRow::Columns(self.Flow, read, self.TaskKey, self.Phase);
  }
};

// Where a task stands in its workflow; {} for a task outside any.
Reply TaskWorkflow(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(RequirePool(deps));
  // If several tasks share the key, the one with the highest id is used. The inner join drops
  // tasks without a workflow. Optional() and value_or flatten the result, so a failed query ends
  // like a missing row and is answered with {}.
  const std::optional<TaskWorkflowRow> row =
      pool.QueryOptional<TaskWorkflowRow>(request.Ctx,
                                          fmt::format(R"(SELECT {}, t.task_key, COALESCE(t.workflow_phase, '')
                             FROM tasks t JOIN workflows w ON w.id = t.workflow_id
                             WHERE t.task_key = $1 ORDER BY t.id DESC LIMIT 1)",
                                                      wf::WorkflowColumns("w")),
                                          request.PathValue("task_key"))
          .Optional()
          .value_or(std::nullopt);
  if (!row) return WriteJSON(200, json::Object{});
  const wf::Workflow flow = wf::FromRow(row->Flow);
  // Null when the definition has no step for the task's phase, for example when the phase is
  // empty.
  const qv::workflow::Step* step = qv::workflow::Find(flow.Definition, row->Phase);
  // The step's own label comes first. A missing step or an empty label falls back to a label made
  // from the phase key alone.
  std::string label = step != nullptr ? step->Label : "";
  if (label.empty()) label = qv::workflow::Label(row->Phase);
  // An empty object stands in for a missing detail, so the lookups below need no check of their
  // own.
  const json::Object detail = flow.StatusDetail.value_or(json::Object{});
  // True only for the very task that the workflow waits on. If the detail names task "A-2", a page
  // for "A-1" in the same workflow gets false, although both show the status "waiting".
  const bool signoff = flow.Status == "waiting" && detail["kind"].AsString() == "signoff" &&
                       detail["task_key"].AsString() == row->TaskKey;
  return WriteJSON(200, json::Object{{"workflow_id", flow.ID},
                                     {"key", flow.Key},
                                     {"title", flow.Title},
                                     {"status", flow.Status},
                                     {"phase", row->Phase},
                                     {"label", label},
                                     {"signoff", signoff}});
}

// WorkflowTemplates is made per request over the pool, so these handlers keep no state between
// calls.
Reply TemplateList(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(RequirePool(deps));
  return WriteJSON(200,
                   json::Object{{"templates", TRY(OrAnswer(wf::WorkflowTemplates(pool).List(request.Ctx)))}});
}

Reply TemplateCreate(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(RequirePool(deps));
  // Not const, because the steps are moved out of it in the call below.
  wf::WorkflowTemplateInput body = TRY(Body<wf::WorkflowTemplateInput>(request));
  return WriteJSON(200, TRY(OrAnswer(wf::WorkflowTemplates(pool).Create(
                            request.Ctx, body.Name, body.Description, std::move(body.Steps)))));
}

Reply TemplateGet(const Deps& deps, const Request& request) {
  const int64_t id = TRY(TemplateID(request));
  db::Pool& pool = *TRY(RequirePool(deps));
  return WriteJSON(200, TRY(OrAnswer(wf::WorkflowTemplates(pool).Get(request.Ctx, id))));
}

// The path decides which template changes. Name, description and steps are passed on together, so
// this handler does not tell a field that was left out from an empty one.
Reply TemplateUpdate(const Deps& deps, const Request& request) {
  const int64_t id = TRY(TemplateID(request));
  db::Pool& pool = *TRY(RequirePool(deps));
  wf::WorkflowTemplateInput body = TRY(Body<wf::WorkflowTemplateInput>(request));
  return WriteJSON(200, TRY(OrAnswer(wf::WorkflowTemplates(pool).Update(
                            request.Ctx, id, body.Name, body.Description, std::move(body.Steps)))));
}

// An empty name is handed to Duplicate unchanged; this handler does not choose one.
struct DuplicateBody {
  std::string Name;

  static void Fields(auto& self, auto&& field) { field("name", self.Name); }
};

Reply TemplateDuplicate(const Deps& deps, const Request& request) {
  const int64_t id = TRY(TemplateID(request));
  db::Pool& pool = *TRY(RequirePool(deps));
  const DuplicateBody body = TRY(Body<DuplicateBody>(request));
  return WriteJSON(200, TRY(OrAnswer(wf::WorkflowTemplates(pool).Duplicate(request.Ctx, id, body.Name))));
}

Reply TemplateDelete(const Deps& deps, const Request& request) {
  const int64_t id = TRY(TemplateID(request));
  db::Pool& pool = *TRY(RequirePool(deps));
  // Deleted through the store of templates, with errors mapped as for workflows: a 404, 400 or 409
  // if Delete reports one of the known kinds.
  if (Status deleted = wf::WorkflowTemplates(pool).Delete(request.Ctx, id); !deleted) {
    return AnswerErr(deleted.error());
  }
  return WriteJSON(200, json::Object{{"deleted", id}});
}

}  // namespace

// Each handler gets its own copy of deps through bind_front. Routes that read are open, and those
// that change something ask for a live token; a new route should be sorted the same way.
void Register(Router& router, const Deps& deps) {
  router.Handle("GET /internal/workflows", Access::kOpen, std::bind_front(List, deps));
  router.Handle("POST /internal/workflows", Access::kLiveToken, std::bind_front(Start, deps));
  // This path also fits the {id} pattern below, where "signoffs" would be taken for a workflow id.
  router.Handle("GET /internal/workflows/signoffs", Access::kOpen, std::bind_front(Signoffs, deps));
  router.Handle("GET /internal/workflows/{id}", Access::kOpen, std::bind_front(Get, deps));
  // The action is part of the path, so a new one needs a branch in Action but no route of its own.
  router.Handle("POST /internal/workflows/{id}/{action}", Access::kLiveToken, std::bind_front(Action, deps));
  router.Handle("DELETE /internal/workflows/{id}", Access::kLiveToken, std::bind_front(Delete, deps));
  router.Handle("GET /internal/tasks/{task_key}/workflow", Access::kOpen,
                std::bind_front(TaskWorkflow, deps));
  router.Handle("GET /internal/workflow-templates", Access::kOpen, std::bind_front(TemplateList, deps));
  router.Handle("POST /internal/workflow-templates", Access::kLiveToken,
                std::bind_front(TemplateCreate, deps));
  router.Handle("GET /internal/workflow-templates/{id}", Access::kOpen, std::bind_front(TemplateGet, deps));
  router.Handle("PUT /internal/workflow-templates/{id}", Access::kLiveToken,
                std::bind_front(TemplateUpdate, deps));
  router.Handle("POST /internal/workflow-templates/{id}/duplicate", Access::kLiveToken,
                std::bind_front(TemplateDuplicate, deps));
  router.Handle("DELETE /internal/workflow-templates/{id}", Access::kLiveToken,
                std::bind_front(TemplateDelete, deps));
}

}  // namespace qv::api::workflows
