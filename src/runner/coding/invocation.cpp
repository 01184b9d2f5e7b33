/*
 * Builds the requests that start a coding run's agents: a shared base takes its values from the
 * run, the checkout and the step, and each of the two public builders then adds what sets its
 * agent apart.
 */
#include "runner/coding/invocation.h"

#include "backends/vendors/registry.h"

namespace qv::runner::coding {
namespace {

constexpr int64_t kReviewerTurns = 40;

// Leaves the session, the turn limit, the tools, the folders and the secrets untouched, so a
// builder that needs one of them must set it on the result.
AgentInvocation BaseInvocation(const CodingRun& run, const TaskCheckout& checkout, const RunStep& step,
                               int64_t run_id) {
  return {
      .Backend = &vendors::Get(step.Vendor),
      .WorktreePath = checkout.Path(),
      .Model = step.Model,
      .TimeoutMinutes = run.Repo.TimeoutMin,
      .TaskID = run.Task.ID,
      .RunID = run_id,
      .ClaudeMode = step.Billing,
      .TaskKey = run.Task.TaskKey,
      .MCP = MCPRequest{.RepoID = run.Repo.ID, .CreatedBy = run.Task.CreatedBy, .Mode = run.Task.MCPMode}};
}

}  // namespace

AgentInvocation AuthorInvocation(const CodingRun& run, const TaskCheckout& checkout, const Briefing& briefing,
                                 const AgentState& agent, int64_t run_id) {
  AgentInvocation invocation = BaseInvocation(run, checkout, agent.Step(), run_id);
  invocation.SessionID = agent.SessionID;
  invocation.MaxTurns = run.MaxTurns;
  invocation.HasRepoRefs = !briefing.Refs.Refs.empty();
  invocation.AddDirs = briefing.Workspace.Dirs();
  invocation.ReadDirs = briefing.Refs.Paths();
  invocation.SecretEnv = run.SecretEnv;
  return invocation;
}

AgentInvocation ReviewerInvocation(const CodingRun& run, const TaskCheckout& checkout,
                                   const RunStep& reviewer, int64_t run_id) {
  AgentInvocation invocation = BaseInvocation(run, checkout, reviewer, run_id);
  invocation.AllowedTools = "Read,Glob,Grep,Bash";
  invocation.DisallowedTools = "Edit,MultiEdit,Write,NotebookEdit";
  invocation.MaxTurns = kReviewerTurns;
  // BaseInvocation fills in MCP for each request, so it can be dereferenced here without a check;
  // a change that makes it conditional there must guard this line.
  invocation.MCP->ReadOnly = true;
  return invocation;
}

}  // namespace qv::runner::coding
