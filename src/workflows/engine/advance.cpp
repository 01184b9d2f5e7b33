/*
 * Moves a workflow on once a step's task has finished. Advance collects the facts that the rules
 * ask for, resolves the next step from them, and either parks the workflow, when a loop or the
 * budget is used up, or moves it in one transaction. That transaction updates the status first,
 * then inserts the next tasks and writes the state. The update succeeds only from the status the
 * caller expects. Tasks are queued and the message is sent after the commit.
 */
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/text.h"
#include "workflows/artifactgate/contract.h"
#include "workflows/core/errors.h"
#include "workflows/core/step_skill.h"
#include "workflows/engine/engine.h"
#include "workflows/workflow/resolve.h"
#include "workflows/workflow/task_keys.h"

namespace qv::workflows {
namespace {

bool BranchOrPatch(const WorkflowOptions& options) {
  // A flow that is not set is treated like branch and patch.
  return options.GitFlow.empty() || options.GitFlow == "branch" || options.GitFlow == "patch";
}

struct FinishedTask {
  int64_t ID = 0;
  std::string Phase;
};

// The fields stand in the order of the columns that StepFacts selects, so change both together.
struct LatestTask {
  std::string Phase;
  int64_t ID = 0;
  std::string Status;
};

std::string DetailKind(const workflow::Step& next) {
  // The key is tested first because the deliver step is itself of kind coding and would otherwise
  // be called implement.
  if (next.Key == workflow::kDeliver) return "deliver";
  return next.Kind == workflow::kCoding ? "implement" : "step";
}

}  // namespace

workflow::Step DeliverStep(const workflow::Definition& definition) {
  workflow::Step deliver{
      .Key = std::string(workflow::kDeliver), .Label = "Deliver", .Kind = "coding", .Signoff = "never"};
  for (const workflow::Step& step : definition) {
    if (step.Kind != workflow::kCoding || step.AllowlistFrom.empty()) continue;
    // Each source is taken once, in the order of the definition: two coding steps that both name
    // plan give one input.
    if (std::find(deliver.Inputs.begin(), deliver.Inputs.end(), step.AllowlistFrom) == deliver.Inputs.end()) {
      deliver.Inputs.push_back(step.AllowlistFrom);
    }
  }
  return deliver;
}

Result<double> WorkflowEngine::Spent(const Context& ctx, int64_t workflow_id) const {
  return Pool->QueryOne<double>(ctx, R"(
      SELECT COALESCE(SUM(r.cost_usd), 0)::float8 FROM task_runs r JOIN tasks t ON t.id = r.task_id
      WHERE t.workflow_id = $1)",
                                workflow_id);
}

Result<workflow::Facts> WorkflowEngine::StepFacts(const Context& ctx, const Workflow& flow) const {
  // The first pass only notes what the rules refer to, so a definition without such rules costs no
  // query. A rule on step:plan with the field outcome needs the task's status, while one with the
  // field risk needs the front matter of plan's document.
  bool outcomes_needed = false;
  bool cost_needed = false;
  std::set<std::string, std::less<>> field_steps;
  for (const workflow::Step& step : flow.Definition) {
    for (const workflow::Rule& rule : step.Rules) {
      if (const auto key = CutPrefix(rule.Source, "step:")) {
        if (rule.Field == "outcome") {
          outcomes_needed = true;
        } else {
          field_steps.emplace(*key);
        }
      } else if (rule.Source == "workflow") {
        cost_needed = true;
      }
    }
  }
  workflow::Facts facts{.Loops = flow.State.Loops};
  if (!outcomes_needed && !cost_needed && field_steps.empty()) return facts;
  if (cost_needed) facts.CostUSD = TRY(Spent(ctx, flow.ID));

  const std::vector<LatestTask> latest = TRY(Pool->Query<LatestTask>(ctx, R"(
      SELECT DISTINCT ON (workflow_phase) workflow_phase, id, COALESCE(status, '') FROM tasks
      WHERE workflow_id = $1 AND workflow_phase IS NOT NULL
      ORDER BY workflow_phase, id DESC)",
                                                                     flow.ID));
  for (const LatestTask& task : latest) {
    const workflow::Step* step = workflow::Find(flow.Definition, task.Phase);
    // Tasks in test count as finished. A status outside these two branches leaves the step without
    // an outcome.
    if (task.Status == "done" || task.Status == "test") {
      facts.StepOutcomes[task.Phase] = step != nullptr && step->Contract ? "gate_pass" : "succeeded";
    } else if (task.Status == "failed" || task.Status == "cancelled") {
      facts.StepOutcomes[task.Phase] = "failed";
    }
    if (step == nullptr || !step->Output || !field_steps.contains(task.Phase)) continue;
    // Without a document the step simply has no fields.
    if (const auto document = StepArtifact(ctx, task.ID, step->Output->Kind, step->Output->File)) {
      facts.Fields[task.Phase] = artifactgate::FrontMatterScalars(document->Text);
    }
  }
  return facts;
}

void WorkflowEngine::KeepGuidance(const Context& ctx, const Workflow& flow, std::string_view guidance,
                                  std::string_view expected) const {
  if (guidance.empty()) return;
  Result<int64_t> kept = Pool->Exec(ctx, R"(
      UPDATE workflows SET state = jsonb_set(state, '{last_guidance}', to_jsonb($2::text))
      WHERE id = $1 AND status = $3)",
                                    flow.ID, guidance, expected)
                             .Wrap("keeping the guidance");
  if (!kept) Log.Warn("workflow: guidance not kept", {{"workflow", flow.Key}, {"err", kept.error()}});
}

Status WorkflowEngine::Advance(const Context& ctx, const Workflow& flow, std::string_view task_key,
                               std::optional<json::Value> gate, std::string_view expected) const {
  // The detail is built anew below, so a gate result kept in the old one would be lost unless it
  // is picked up here. One passed in by the caller wins.
  if (!gate && flow.StatusDetail) {
    if (const json::Value* kept = flow.StatusDetail->Find("gate")) gate = *kept;
  }
  // Takes the newest task under this key. A failed read ends in the same error as a missing task.
  const std::optional<FinishedTask> finished = Pool->QueryOptional<FinishedTask>(ctx, R"(
          SELECT id, COALESCE(workflow_phase, '') FROM tasks WHERE workflow_id = $1 AND task_key = $2
          ORDER BY id DESC LIMIT 1)",
                                                                                 flow.ID, task_key)
                                                   .Optional()
                                                   .value_or(std::nullopt);
  if (!finished) return Errorf("{}: the step task {} is gone", kErrWorkflowNotAllowed, task_key);

  // Changes go into a copy; flow keeps the state from before the step, which the fan-out test
  // below reads.
  WorkflowState state = flow.State;
  std::string next_key(workflow::kEnd);
  // After the deliver step nothing is resolved, so the key stays at the end and the workflow
  // finishes.
  if (finished->Phase != workflow::kDeliver) {
    const workflow::Facts facts = TRY(StepFacts(ctx, flow));
    const workflow::ResolveResult walk = workflow::Resolve(flow.Definition, finished->Phase, facts);
    if (walk.Err && walk.Err->Is(workflow::kErrLoopExhausted)) {
      KeepGuidance(ctx, flow, state.LastGuidance, expected);
      Park(ctx, flow,
           {{"kind", "loop_exhausted"}, {"condition", walk.Walk.Exhausted}, {"task_key", task_key}});
      // Parking is a handled outcome, not an error.
      return {};
    }
    if (walk.Err) return *walk.Err;
    next_key = walk.Walk.Next;
    state.Loops = walk.Walk.Loops;
    for (const std::string& edge : walk.Walk.Edges) {
      // Each edge is recorded once, however often a loop walks it.
      if (std::find(state.Edges.begin(), state.Edges.end(), edge) == state.Edges.end())
        state.Edges.push_back(edge);
    }
  }

  std::optional<workflow::Step> next;
  if (const workflow::Step* found = workflow::Find(flow.Definition, next_key)) next = *found;
  // The deliver step is not part of the definition and is added when the walk finds no further
  // step. The phase test keeps it from following itself.
  if (!next && finished->Phase != workflow::kDeliver && !state.CodingWorktree.empty() &&
      workflow::SharedCoding(flow.Definition) && BranchOrPatch(flow.Options)) {
    next = DeliverStep(flow.Definition);
  }

  json::Object detail;
  std::string status = "done";
  std::optional<int64_t> skill_id;
  if (next) {
    // Checked only when another step would start, so a workflow at its cap can still finish.
    // Reaching the cap is enough: 5 spent of 5 parks it.
    if (const std::optional<double> cap = flow.Options.WorkflowMaxCostUSD) {
      const double spent = TRY(Spent(ctx, flow.ID));
      if (spent >= *cap) {
        KeepGuidance(ctx, flow, state.LastGuidance, expected);
        Park(ctx, flow, {{"kind", "budget"}, {"spent", spent}, {"cap", *cap}, {"task_key", task_key}});
        return {};
      }
    }
    // A step that never ran starts from 0, so its first run is number 1.
    const int64_t run = state.Runs[next->Key] + 1;
    detail = {{"kind", DetailKind(*next)},
              {"step", next->Key},
              {"task_key", workflow::StepTaskKeys(flow.Key, run, *next).front()}};
    status = "running";
    // Looked up before the transaction begins, so an unavailable skill leaves the workflow as it
    // was.
    skill_id = TRY(StepSkill(ctx, *Pool, *next));
  } else {
    detail = {{"kind", "done"}, {"task_key", task_key}};
  }
  if (gate) detail.Set("gate", *gate);

  db::Tx tx = TRY(Pool->Begin(ctx));
  const bool member = Contains(flow.State.FanOut, finished->ID);
  // A waiting workflow moves only if it waits for a sign-off. A fan-out member must also still be
  // in the stored list, so a call that arrives after the list was replaced changes no row.
  const int64_t changed = TRY(tx.Exec(ctx, R"(
      UPDATE workflows SET status = $2, status_detail = $3::jsonb, updated_at = NOW()
      WHERE id = $1 AND status = $4
        AND ($4 <> 'waiting' OR status_detail->>'kind' = 'signoff')
        AND (NOT $5 OR COALESCE(state->'fan_out', '[]'::jsonb) @> jsonb_build_array($6::bigint)))",
                                      flow.ID, status, json::Encode(detail), expected, member, finished->ID));
  if (changed != 1) {
    // Only a fan-out member outside an approval gets the error that says the step has already
    // moved on.
    if (!member || expected == "waiting")
      return Errorf("{}: no step waits for approval", kErrWorkflowNotAllowed);
    return kErrFanOutMoved;
  }

  std::vector<int64_t> task_ids;
  if (next) {
    std::vector<std::string> inputs = next->Inputs;
    // A step with an output that has run before also gets its own last output to revise, unless it
    // already names itself as an input. With vendors, those outputs go into a map by vendor
    // instead of the common pins.
    const bool revises = next->Output && state.Runs[next->Key] > 0 &&
                         std::find(inputs.begin(), inputs.end(), next->Key) == inputs.end();
    if (revises && next->Vendors.empty()) inputs.push_back(next->Key);
    std::vector<int64_t> pins;
    for (const std::string& input : inputs) {
      const workflow::Step* source = workflow::Find(flow.Definition, input);
      // Inputs that name no step, or one without an output, have nothing to pin.
      if (source == nullptr || !source->Output) continue;
      for (const StepPin& pin : TRY(PinStepArtifacts(ctx, tx, flow.ID, *source))) pins.push_back(pin.ID);
    }
    std::map<std::string, int64_t> vendor_pins;
    if (revises && !next->Vendors.empty()) {
      for (const StepPin& pin : TRY(PinStepArtifacts(ctx, tx, flow.ID, *next)))
        vendor_pins[pin.Vendor] = pin.ID;
    }
    // After a fan-out the next tasks depend on the whole group, not just on the member that
    // finished last.
    std::vector<int64_t> depends_on = member ? flow.State.FanOut : std::vector<int64_t>{finished->ID};
    task_ids = TRY(InsertStepRunPinned(ctx, {.Tx = &tx,
                                             .Flow = &flow,
                                             .State = &state,
                                             .Step = &*next,
                                             .SkillID = skill_id,
                                             .DependsOn = std::move(depends_on),
                                             .Pins = std::move(pins),
                                             .VendorPins = std::move(vendor_pins)}));
  } else {
    state.FanOut.clear();
    state.GateRetries.clear();
  }
  // Cleared only now, because the insertion above is handed this same state.
  state.LastGuidance.clear();
  TRY(WriteState(ctx, tx, flow.ID, state));
  TRY(tx.Commit(ctx));

  // Must follow the commit, or a task could be picked up before its row is visible.
  for (int64_t task_id : task_ids) EnqueueTask(ctx, task_id);
  if (!next) NotifyText(ctx, fmt::format("✅ Workflow {} is done", flow.Key));
  return {};
}

}  // namespace qv::workflows
