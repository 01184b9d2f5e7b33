/*
 * Answers questions about a run from its task and repository rows, and ties the run's context to
 * the task's stored status, so that a cancel found there ends the run.
 */
#include "runner/coding/run.h"

#include "base/text.h"
#include "gitops/names.h"
#include "runner/core/rows.h"
#include "runner/core/status.h"
#include "vault/redactor.h"

namespace qv::runner::coding {

std::string CodingRun::Vendor() const { return TaskVendor(Task); }

std::string CodingRun::Model() const { return TaskModel(Task, Repo); }

bool CodingRun::Commits() const { return !FlowIs(gitops::kFlowUntracked); }

bool CodingRun::MeetsPlanGate() const { return !Task.IsContinuation && Task.Mode == "interactive"; }

bool CodingRun::RunsOwnChecks() const { return IsOneOf(Task.TaskType, {"test", "script"}); }

void CodingRun::Emit(std::string_view type, const events::Payload& payload, int64_t run_id) const {
  EmitRun(Ctx, Worker, Task.ID, run_id, type, payload);
}

void CodingRun::SetStatus(std::string_view status) const {
  // A run that is already over must not write over the task's status.
  if (Ctx.Done()) return;
  if (UpdateTaskStatus(Ctx, Worker, Task.ID, status) == StatusWrite::kCancelled) StopAsCancelled(Ctx);
}

bool CodingRun::Stopped() const {
  // Once the context is done, the stored status is not looked up again.
  if (!Ctx.Done() && TaskCancelled(Ctx, Worker, Task.ID)) StopAsCancelled(Ctx);
  return Ctx.Done();
}

}  // namespace qv::runner::coding
