#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/strutil/task_key.h"
#include "workflows/core/errors.h"
#include "workflows/core/step_skill.h"
#include "workflows/engine/engine.h"
#include "workflows/engine/rows.h"
#include "workflows/templates/templates.h"
#include "workflows/workflow/resolve.h"

namespace qv::workflows {
namespace {

Status CheckLimits(const WorkflowOptions& options) {
  if (options.MaxCostUSD && !(*options.MaxCostUSD > 0)) {
    return Errorf("{}: max_cost_usd must be positive", kErrWorkflowInvalid);
  }
  if (options.MaxWallSeconds && *options.MaxWallSeconds <= 0) {
    return Errorf("{}: max_wall_seconds must be positive", kErrWorkflowInvalid);
  }
  if (options.WorkflowMaxCostUSD && !(*options.WorkflowMaxCostUSD > 0)) {
    return Errorf("{}: workflow_max_cost_usd must be positive", kErrWorkflowInvalid);
  }
  return {};
}

}  // namespace

Result<Workflow> WorkflowEngine::Start(const Context& ctx, const WorkflowStart& start) const {
  const std::string title(Trim(start.Title));
  const std::string template_name(Trim(start.Template));
  if (title.empty() || start.RepoID <= 0 || (start.TemplateID <= 0 && template_name.empty())) {
    return Errorf("{}: title, repo_id and a template are required", kErrWorkflowInvalid);
  }
  TRY(CheckLimits(start.Options));

  Result<WorkflowTemplate> loaded = LoadWorkflowTemplate(ctx, *Pool, start.TemplateID, template_name);
  if (loaded.Is(kErrWorkflowNotFound)) return Errorf("{}: unknown template", kErrWorkflowInvalid);
  WorkflowTemplate source = TRY(std::move(loaded));
  workflow::Definition definition = std::move(source.Steps);
  workflow::Clean(definition);
  if (Status valid = workflow::Validate(definition); !valid) {
    return Errorf("{}: template {}: {}", kErrWorkflowInvalid, Quoted(source.Name), valid.error().Message());
  }
  // The first step is resolved from the beginning, which an empty `from` names.
  const workflow::ResolveResult first = workflow::Resolve(definition, "", {});
  if (first.Err || first.Walk.Next == workflow::kEnd) {
    return Errorf("{}: template {} runs no step", kErrWorkflowInvalid, Quoted(source.Name));
  }
  std::optional<int64_t> first_skill;
  for (const workflow::Step& step : definition) {
    const std::optional<int64_t> skill = TRY(StepSkill(ctx, *Pool, step));
    if (step.Key == first.Walk.Next) first_skill = skill;
  }

  db::Tx tx = TRY(Pool->Begin(ctx));
  const int64_t id =
      TRY(tx.QueryOne<int64_t>(ctx, "SELECT nextval(pg_get_serial_sequence('workflows', 'id'))"));
  std::string repo_name;
  if (Result<std::optional<std::string>> name = tx.QueryOptional<std::string>(
          ctx, "SELECT COALESCE(name, '') FROM repos WHERE id = $1", start.RepoID);
      name && *name) {
    repo_name = **name;
  }
  const std::string key = strutil::FormatWorkflowKey(repo_name, id);
  const WorkflowRow row = TRY(tx.QueryOne<WorkflowRow>(
      ctx,
      fmt::format(
          R"(INSERT INTO workflows (id, key, title, description, repo_id, template, template_id, definition,
                                            options)
                     VALUES ($1, $2, $3, $4, $5, $6, $7, $8::jsonb, $9::jsonb) RETURNING {})",
          WorkflowColumns()),
      id, key, title, start.Description, start.RepoID, source.Name, source.ID, json::Encode(definition),
      json::Encode(start.Options)));
  Workflow flow = FromRow(row);

  WorkflowState state{.Loops = first.Walk.Loops};
  for (const std::string& edge : first.Walk.Edges) {
    if (std::find(state.Edges.begin(), state.Edges.end(), edge) == state.Edges.end())
      state.Edges.push_back(edge);
  }
  const std::vector<int64_t> task_ids =
      TRY(InsertStepRunPinned(ctx, {.Tx = &tx,
                                    .Flow = &flow,
                                    .State = &state,
                                    .Step = workflow::Find(definition, first.Walk.Next),
                                    .SkillID = first_skill}));
  TRY(WriteState(ctx, tx, flow.ID, state));
  TRY(tx.Commit(ctx));
  flow.State = std::move(state);
  for (int64_t task_id : task_ids) EnqueueTask(ctx, task_id);
  return flow;
}

}  // namespace qv::workflows
