/*
 * Starts a workflow from a template: checks the request and its options, loads and validates the
 * steps, and finds the first step to run. All of that happens before the transaction opens, so a
 * refused request writes nothing. The transaction then inserts the workflow row, the first step's
 * tasks and the state, which become visible together. The tasks are queued after the commit.
 */
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "gitops/names.h"
#include "platform/catalog/models.h"
#include "platform/strutil/task_key.h"
#include "workflows/core/errors.h"
#include "workflows/core/step_skill.h"
#include "workflows/engine/engine.h"
#include "workflows/engine/rows.h"
#include "workflows/templates/templates.h"
#include "workflows/workflow/resolve.h"

namespace qv::workflows {
namespace {

constexpr size_t kMaxModelChars = 64;  // As the task's column holds it.
// The limits of each coding and Deliver step task, as the task's columns hold them.
constexpr int64_t kMaxTaskCostUSD = 1'000'000;
constexpr std::string_view kGitFlows[] = {gitops::kFlowBranch, gitops::kFlowCommit, gitops::kFlowPatch,
                                          gitops::kFlowUntracked};
constexpr std::string_view kBillingModes[] = {"max", "api"};

// The array is taken by reference, so its length is deduced and the list needs no separate count.
template <size_t N>
bool OneOf(std::string_view value, const std::string_view (&allowed)[N]) {
  return std::find(std::begin(allowed), std::end(allowed), value) != std::end(allowed);
}

// A model ends up on the agent's command line, where a leading "-" would make it an option.
bool ModelText(std::string_view model) {
  // Blanks before the dash do not hide it: "  -x" is refused like "-x". An empty model passes, as
  // it means that none was chosen.
  return utf8::Count(model) <= kMaxModelChars && !TrimLeft(model).starts_with('-');
}

// The options go into each step task, so each is held to what a task's own field takes. An empty one leaves
// the task's default.
Status CheckOptions(const WorkflowOptions& options) {
  // Names the option by its key and says what it accepts, under the same error prefix as the other
  // checks.
  const auto invalid = [](std::string_view name, std::string_view expected) {
    return Errorf("{}: {} must be {}", kErrWorkflowInvalid, name, expected);
  };
  const std::string vendors = fmt::format("one of {}", Join(catalog::kVendors, ", "));
  const std::string model =
      fmt::format("a text of at most {} characters that does not begin with '-'", kMaxModelChars);
  if (!options.Vendor.empty() && !OneOf(options.Vendor, catalog::kVendors)) {
    return invalid("agent_vendor", vendors);
  }
  if (!ModelText(options.Model)) return invalid("claude_model", model);
  if (!options.ClaudeMode.empty() && !OneOf(options.ClaudeMode, kBillingModes)) {
    return invalid("claude_mode", "one of max, api");
  }
  if (!options.ReviewVendor.empty() && !OneOf(options.ReviewVendor, catalog::kVendors)) {
    return invalid("review_vendor", vendors);
  }
  if (!ModelText(options.ReviewModel)) return invalid("review_model", model);
  // 0 stands for not set and is let through; InsertStepRunPinned turns it into 3.
  if (options.Priority != 0 && (options.Priority < 1 || options.Priority > 4)) {
    return invalid("priority", "an integer from 1 to 4");
  }
  if (!options.GitFlow.empty() && !OneOf(options.GitFlow, kGitFlows)) {
    return invalid("git_flow", fmt::format("one of {}", Join(kGitFlows, ", ")));
  }
  // The negated comparison also refuses NaN, for which `<= 0` would be false.
  if (options.MaxCostUSD && !(*options.MaxCostUSD > 0)) {
    return Errorf("{}: max_cost_usd must be positive", kErrWorkflowInvalid);
  }
  // The bound itself is refused: 999999.99 passes and 1000000 does not.
  if (options.MaxCostUSD && !(*options.MaxCostUSD < kMaxTaskCostUSD)) {
    return invalid("max_cost_usd", fmt::format("below {}", kMaxTaskCostUSD));
  }
  if (options.MaxWallSeconds && *options.MaxWallSeconds <= 0) {
    return Errorf("{}: max_wall_seconds must be positive", kErrWorkflowInvalid);
  }
  // The bound itself is accepted here: 2147483647 passes and 2147483648 does not.
  if (options.MaxWallSeconds && *options.MaxWallSeconds > INT32_MAX) {
    return invalid("max_wall_seconds", fmt::format("at most {}", INT32_MAX));
  }
  // This limit covers the whole workflow and is not copied into a step task, so the tasks' upper
  // bound is not applied.
  if (options.WorkflowMaxCostUSD && !(*options.WorkflowMaxCostUSD > 0)) {
    return Errorf("{}: workflow_max_cost_usd must be positive", kErrWorkflowInvalid);
  }
  return {};
}

}  // namespace

Result<Workflow> WorkflowEngine::Start(const Context& ctx, const WorkflowStart& start) const {
  const std::string title(Trim(start.Title));
  const std::string template_name(Trim(start.Template));
  // Either a template id above 0 or a name is enough. Title and template name are trimmed first,
  // so blanks alone count as missing.
  if (title.empty() || start.RepoID <= 0 || (start.TemplateID <= 0 && template_name.empty())) {
    return Errorf("{}: title, repo_id and a template are required", kErrWorkflowInvalid);
  }
  TRY(CheckOptions(start.Options));

  Result<WorkflowTemplate> loaded = LoadWorkflowTemplate(ctx, *Pool, start.TemplateID, template_name);
  // A missing template is a mistake in the request, so it is reported as invalid input. Other load
  // errors pass through unchanged in the next line.
  if (loaded.Is(kErrWorkflowNotFound)) return Errorf("{}: unknown template", kErrWorkflowInvalid);
  WorkflowTemplate source = TRY(std::move(loaded));
  workflow::Definition definition = std::move(source.Steps);
  // Cleaning comes before validation, and the cleaned steps are what gets stored, so the workflow
  // keeps exactly the definition that was checked.
  workflow::Clean(definition);
  if (Status valid = workflow::Validate(definition); !valid) {
    return Errorf("{}: template {}: {}", kErrWorkflowInvalid, Quoted(source.Name), valid.error().Message());
  }
  // The first step is resolved from the beginning, which an empty `from` names.
  const workflow::ResolveResult first = workflow::Resolve(definition, "", {});
  // A valid template can still lead straight to the end. It is refused here, as there would be no
  // task to move the workflow on.
  if (first.Err || first.Walk.Next == workflow::kEnd) {
    return Errorf("{}: template {} runs no step", kErrWorkflowInvalid, Quoted(source.Name));
  }
  std::optional<int64_t> first_skill;
  // The skill of every step is looked up, though just the first one's is used now. A lookup that
  // fails for a later step thus stops the start instead of surfacing halfway through the workflow.
  for (const workflow::Step& step : definition) {
    const std::optional<int64_t> skill = TRY(StepSkill(ctx, *Pool, step));
    if (step.Key == first.Walk.Next) first_skill = skill;
  }

  db::Tx tx = TRY(Pool->Begin(ctx));
  // The id is drawn ahead of the insert because the key is built from it. A sequence does not roll
  // back, so a failed start leaves a gap in the ids.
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
  // Each edge is kept once, in the order first taken: a, b, a becomes a, b.
  for (const std::string& edge : first.Walk.Edges) {
    if (std::find(state.Edges.begin(), state.Edges.end(), edge) == state.Edges.end())
      state.Edges.push_back(edge);
  }
  // This call also changes `state`, for example by counting the run, so the state must be written
  // after it and in the same transaction.
  const std::vector<int64_t> task_ids =
      TRY(InsertStepRunPinned(ctx, {.Tx = &tx,
                                    .Flow = &flow,
                                    .State = &state,
                                    .Step = workflow::Find(definition, first.Walk.Next),
                                    .SkillID = first_skill}));
  TRY(WriteState(ctx, tx, flow.ID, state));
  TRY(tx.Commit(ctx));
  flow.State = std::move(state);
  // Queued after the commit, since a worker on another connection could not see the task rows
  // before. A queueing failure is logged and the start still succeeds.
  for (int64_t task_id : task_ids) EnqueueTask(ctx, task_id);
  return flow;
}

}  // namespace qv::workflows
