/*
 * Turns one run of a workflow step into rows of the tasks table. InsertStepRunPinned counts the
 * run, lets RoleOf and Description settle what the task asks for, and inserts one task, or one per
 * vendor for a step that names vendors. It works in the caller's transaction and changes the
 * caller's state in memory, so the caller has to write that state before it commits. The wording
 * of a coding task depends on the git flow and on whether the coding steps share their work.
 */
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "base/text.h"
#include "workflows/engine/engine.h"
#include "workflows/workflow/task_keys.h"

namespace qv::workflows {
namespace {

constexpr size_t kMaxInstructions = 2000;

std::string GitFlowOf(const WorkflowOptions& options) {
  return options.GitFlow.empty() ? "branch" : options.GitFlow;
}

// The flows in which shared coding steps collect their commits on one branch and a Deliver step
// follows. Under "commit" and "untracked" there is none.
bool BranchOrPatchFlow(std::string_view git_flow) { return git_flow == "branch" || git_flow == "patch"; }

// What the role of a step fixes about its task.
struct Role {
  std::string Text;
  std::string TaskType;
  std::string Acceptance;
  bool ReviewLoop = false;
  int64_t ReviewMaxRounds = 1;
  std::optional<double> MaxCostUSD;
  std::optional<int64_t> MaxWallSeconds;
  std::string GitFlow;
};

std::string OutputFile(const workflow::Step& step) { return step.Output ? step.Output->File : std::string(); }

Role CodingRole(const Workflow& flow, const workflow::Step& step, bool shared, std::string_view git_flow) {
  const WorkflowOptions& options = flow.Options;
  // A step with review rounds turns the loop on even if the workflow's option is off: 3 rounds
  // give a loop of at most 3. With 0 rounds the option decides, and the limit is 1.
  Role role{.TaskType = "coding",
            .Acceptance = step.Inputs.empty()
                              ? "The goal is implemented and the repository's build and tests pass."
                              : "The pinned inputs are implemented and the repository's build and "
                                "tests pass.",
            .ReviewLoop = options.ReviewLoop || step.ReviewRounds > 0,
            .ReviewMaxRounds = step.ReviewRounds > 0 ? step.ReviewRounds : 1,
            .MaxCostUSD = options.MaxCostUSD,
            .MaxWallSeconds = options.MaxWallSeconds,
            .GitFlow = std::string(git_flow)};
  role.Text = step.Inputs.empty() ? "Implement the goal above." : "Implement your pinned inputs.";
  // The sentence is added only if the named step exists and has an output file to refer to.
  if (const workflow::Step* source = workflow::Find(flow.Definition, step.AllowlistFrom);
      !step.AllowlistFrom.empty() && source != nullptr && source->Output) {
    role.Text += fmt::format(" Touch only the files the `{}` of step {} lists in its `files_to_touch`.",
                             source->Output->File, source->Label);
  }
  role.Text += "\n";
  if (shared) {
    if (git_flow == "untracked") {
      role.Text +=
          "The workflow's coding steps share one worktree: build on the uncommitted edits already there and "
          "leave "
          "yours uncommitted; do not create a branch or a commit.\n";
      // Overrides the step's own review rounds, since the edits stay uncommitted in the shared
      // worktree.
      role.ReviewLoop = false;
      role.ReviewMaxRounds = 1;
    } else if (git_flow == "commit") {
      role.Text +=
          "The workflow's coding steps each make their own commit on the current branch: the earlier steps' "
          "commits are already there; build on them and do not create a branch.\n";
    } else {
      // Reached for "branch" and "patch". The branch is not ready to ship until Deliver, so the
      // single steps run without a review loop; RoleOf gives Deliver the workflow's option
      // instead.
      role.Text +=
          "The workflow's coding steps share one branch: the earlier steps' commits are already on it; build "
          "on "
          "them, do not create another branch. Your work is committed on it as its own commit; the "
          "workflow's "
          "Deliver step pushes the branch at the end.\n";
      role.ReviewLoop = false;
      role.ReviewMaxRounds = 1;
    }
  } else if (BranchOrPatchFlow(git_flow)) {
    // Without shared coding no Deliver step follows, so the step itself has to see that its branch
    // merges.
    role.Text += "Before you finish, make sure your branch merges into its base without conflicts.\n";
  }
  return role;
}

Role RoleOf(const Workflow& flow, const workflow::Step& step, int64_t run, bool shared,
            std::string_view git_flow) {
  // Tested by key before the kind, so Deliver gets its own text and not that of an ordinary coding
  // step.
  if (step.Key == workflow::kDeliver) {
    return {.Text =
                "The workflow's coding steps committed their work on this branch, one commit each. Bring the "
                "branch up "
                "to date with the branch it merges into: merge that base in and resolve every conflict, so "
                "it merges "
                "without conflicts; then make the build and tests pass and deliver.\n",
            .TaskType = "coding",
            .Acceptance = "The worktree's changes build, the tests pass, and they are delivered.",
            .ReviewLoop = flow.Options.ReviewLoop,
            .MaxCostUSD = flow.Options.MaxCostUSD,
            .MaxWallSeconds = flow.Options.MaxWallSeconds,
            .GitFlow = std::string(git_flow)};
  }
  if (step.Kind == workflow::kCoding) return CodingRole(flow, step, shared, git_flow);
  const std::string file = OutputFile(step);
  // Any other step becomes a skill task that is judged by its output file. The workflow's git
  // flow, cost and time limits are not applied to it.
  Role role{.TaskType = "skill",
            .Acceptance = step.Contract ? fmt::format("`{}` satisfies its contract.", file)
                                        : fmt::format("`{}` is written.", file),
            .GitFlow = "branch"};
  role.Text = fmt::format("Write `{}` in your result folder.\n", file);
  if (step.Contract) role.Text += step.Contract->Summary() + "\n";
  // The first run has no earlier result to revise; from run 2 on the text points to the previous
  // file.
  if (run > 1)
    role.Text +=
        fmt::format("This is run {} of this step: your previous `{}` is pinned; revise it.\n", run, file);
  return role;
}

// Has a side effect: it uses up the operator's guidance in `state`. It must therefore run once per
// step run, before the members of a fan-out are inserted, so that they all get the same text with
// the guidance in it.
std::string Description(const Workflow& flow, WorkflowState& state, const workflow::Step& step,
                        const Role& role) {
  std::string text = fmt::format("Workflow {} · {}\n\n## Goal\n{}\n\n{}\n\n", flow.Key, step.Label,
                                 flow.Title, Trim(flow.Description));
  text += WorkflowOverview(step.Key, flow, state);
  text += role.Text;
  if (!step.Instructions.empty()) text += Cap(step.Instructions, kMaxInstructions) + "\n";
  if (const std::string_view guidance = Trim(state.LastGuidance); !guidance.empty()) {
    text += fmt::format("\n## Operator guidance\n{}\n", Cap(guidance, kMaxGuidance));
  }
  // Cleared so that the next step does not receive guidance meant for this one. Guidance of blanks
  // alone is dropped as well.
  state.LastGuidance.clear();
  if (!step.Vendors.empty()) {
    text += fmt::format(
        "This step runs on several agents at once, each on its own; write your own `{}` from your own "
        "work.\n",
        OutputFile(step));
  }
  return text;
}

struct ArtifactInput {
  int64_t ArtifactID = 0;

  static void Fields(auto& self, auto&& field) { field("artifact_id", self.ArtifactID); }
};

}  // namespace

// Reads the run counts, so the current step must be counted already. On its first run it shows "←
// this step", on the second "← this step (run 2)"; other steps show "ran" or "ahead".
std::string WorkflowOverview(std::string_view step_key, const Workflow& flow, const WorkflowState& state) {
  std::string text = fmt::format(
      "## Workflow\nThis task is one step of workflow {}, the main task the operator controls (approve, "
      "pause, "
      "park, force the next step). Its steps:\n",
      flow.Key);
  const auto mark = [&](std::string_view key) -> std::string {
    const auto found = state.Runs.find(std::string(key));
    const int64_t runs = found == state.Runs.end() ? 0 : found->second;
    if (key == step_key) return runs > 1 ? fmt::format("← this step (run {})", runs) : "← this step";
    return runs < 1 ? "ahead" : "ran";
  };
  int number = 0;
  for (const workflow::Step& step : flow.Definition) {
    // Conditions get no task, and skipping them before the increment leaves no gap in the numbers.
    if (step.Kind == workflow::kCondition) continue;
    text += fmt::format("{}. {} ({}) — {}\n", ++number, step.Label.empty() ? step.Key : step.Label, step.Kind,
                        mark(step.Key));
  }
  // Deliver is listed separately after the definition's steps, under the same conditions that make
  // the coding steps leave the push to it.
  if (workflow::SharedCoding(flow.Definition) && BranchOrPatchFlow(GitFlowOf(flow.Options))) {
    text += fmt::format("{}. Deliver (coding) — {}\n", ++number, mark(workflow::kDeliver));
  }
  return text + "\n";
}

namespace {

// The agent of the workflow's repository, which a step runs on unless the workflow or the step names
// another: its vendor, and its model for that vendor.
struct RepoAgent {
  std::string Vendor = "anthropic";
  std::string Model;
};

// A workflow without a repository, or whose repository row is gone, falls back to vendor
// "anthropic" with no model. An empty vendor in the row gives "anthropic" too, but keeps the row's
// model.
Result<RepoAgent> RepoAgentOf(const Context& ctx, db::Tx& tx, const Workflow& flow) {
  if (!flow.RepoID) return RepoAgent{};
  const auto repo = TRY((tx.QueryOptional<std::tuple<std::string, std::string>>(
      ctx,
      "SELECT COALESCE(NULLIF(agent_vendor, ''), 'anthropic'), COALESCE(claude_model, '') FROM repos WHERE "
      "id = $1",
      *flow.RepoID)));
  if (!repo) return RepoAgent{};
  return RepoAgent{.Vendor = std::get<0>(*repo), .Model = std::string(Trim(std::get<1>(*repo)))};
}

}  // namespace

Result<std::vector<int64_t>> WorkflowEngine::InsertStepRunPinned(const Context& ctx,
                                                                 const StepRun& run) const {
  const Workflow& flow = *run.Flow;
  const workflow::Step& step = *run.Step;
  WorkflowState& state = *run.State;
  // Counted before anything else, because the task key, the role and the overview all depend on
  // the number. A step that never ran starts at 0 and gets 1.
  const int64_t n = ++state.Runs[step.Key];
  const std::string task_key = workflow::RunTaskKey(flow.Key, step.Key, n);
  // The fan-out members and gate retries belong to the step that ran before and must not be taken
  // for this one's.
  state.FanOut.clear();
  state.GateRetries.clear();

  const bool shared = workflow::SharedCoding(flow.Definition);
  const std::string git_flow = GitFlowOf(flow.Options);
  const Role role = RoleOf(flow, step, n, shared, git_flow);
  const std::string description = Description(flow, state, step, role);
  // Recorded once, by the first coding step to run, and kept for the later ones. With steps
  // "first" and "second" it stays at the key of "first". The commit flow records none.
  if (step.Kind == workflow::kCoding && shared && git_flow != "commit" && state.CodingWorktree.empty()) {
    state.CodingWorktree = task_key;
  }

  struct Member {
    std::string Key;
    std::string Vendor;
  };
  const RepoAgent repo = TRY(RepoAgentOf(ctx, *run.Tx, flow));
  // The workflow's own vendor goes before the repository's.
  const std::string workflow_vendor = flow.Options.Vendor.empty() ? repo.Vendor : flow.Options.Vendor;
  std::vector<Member> members;
  if (step.Vendors.empty()) {
    members.push_back({task_key, workflow_vendor});
  } else {
    for (const std::string& vendor : step.Vendors) {
      // Each member has its vendor in its key, so that tasks of the same step and run stay
      // distinct.
      members.push_back({workflow::FanTaskKey(flow.Key, step.Key, vendor, n), vendor});
    }
  }
  const std::string mode = flow.Options.ClaudeMode.empty() ? "max" : flow.Options.ClaudeMode;

  std::vector<int64_t> ids;
  for (const Member& member : members) {
    std::string model = flow.Options.Model;
    // The workflow's model was chosen for the workflow's vendor and may mean nothing to another.
    // With vendor "anthropic" and model M, an "openai" member starts without a model while the
    // "anthropic" one keeps M.
    if (!step.Vendors.empty() && member.Vendor != workflow_vendor) model.clear();
    // The step's model for this vendor beats the workflow's, and an empty entry counts as none.
    if (const auto given = step.Models.find(member.Vendor);
        given != step.Models.end() && !given->second.empty()) {
      model = given->second;
    }
    // The repository's model comes last, and just for the repository's own vendor. If nothing
    // applies, the task is stored without a model.
    if (model.empty() && member.Vendor == repo.Vendor) model = repo.Model;
    std::vector<ArtifactInput> pins;
    for (int64_t id : run.Pins) pins.push_back({id});
    // In a fan-out each member gets the common pins plus the one kept for its vendor, so a later
    // run can revise that agent's own file. A step without vendors ignores these.
    if (const auto own = run.VendorPins.find(member.Vendor);
        !step.Vendors.empty() && own != run.VendorPins.end()) {
      pins.push_back({own->second});
    }
    // An error returns at once with earlier members already inserted, so the caller must roll the
    // transaction back. A priority of 0 becomes 3, and vendor "pi" is stored with billing mode
    // "api" whatever the workflow says.
    ids.push_back(TRY(run.Tx->QueryOne<int64_t>(
        ctx, R"(
        INSERT INTO tasks (repo_id, task_key, title, description, acceptance, priority, task_type, mode,
                           agent_vendor, claude_model, claude_mode, skill_id, git_flow, review_loop,
                           review_max_rounds, review_vendor, review_model, depends_on, input_artifacts,
                           max_cost_usd, max_wall_seconds, workflow_id, workflow_phase, created_by, status)
        VALUES ($1, $2, $3, $4, $5, $6, $7, 'autonomous', $8, $9, $10, $11, $12, $13, $14, $15, $16, $17,
                $18::jsonb, $19, $20, $21, $22, 'workflow', 'pending')
        RETURNING id)",
        flow.RepoID, member.Key, flow.Title + " · " + step.Label, description, role.Acceptance,
        flow.Options.Priority == 0 ? 3 : flow.Options.Priority, role.TaskType, member.Vendor,
        NilIfEmpty(model), member.Vendor == "pi" ? std::string("api") : mode, run.SkillID, role.GitFlow,
        role.ReviewLoop, role.ReviewMaxRounds, NilIfEmpty(flow.Options.ReviewVendor),
        NilIfEmpty(flow.Options.ReviewModel), run.DependsOn, json::Encode(pins), role.MaxCostUSD,
        role.MaxWallSeconds, flow.ID, step.Key)));
  }
  // Set for steps with vendors alone, so an empty list means that a single task is running.
  if (!step.Vendors.empty()) state.FanOut = ids;
  return ids;
}

}  // namespace qv::workflows
