#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "messaging/notify/dispatcher.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"
#include "workflows/engine/records.h"
#include "workflows/workflow/definition.h"
#include "workflows/workflow/resolve.h"

// The workflow engine: every run of a step is an ordinary task linked to its workflow by workflow_id and
// workflow_phase. After each run the engine gates the step's document, waits for sign-off or moves on.
// It keeps no state between calls and takes no lock of its own: every status change is a conditional
// UPDATE that checks the status it expects, so a writer that lost a race is told and changes nothing.
namespace qv::workflows {

// The text of a stored blob, at most `limit` bytes of it; an error when it cannot be opened.
using BlobReader = std::function<Result<std::string>(std::string_view sha256, size_t limit)>;

// One pinned artifact of a step, with the vendor of the task that wrote it ("" without vendors).
struct StepPin {
  int64_t ID = 0;
  std::string Vendor;
};

// A step task as the after-run hook sees it.
struct PhaseTask {
  int64_t ID = 0;
  std::string Key;
  std::string Status;
  std::string Phase;
  bool Latest = false;  // No task of the same workflow has a higher id.
};

struct StepArtifactFound {
  int64_t ID = 0;
  std::string LogicalPath;
  std::string Text;
};

// How long a running workflow may stand still before the sweep moves it on.
inline constexpr Duration kStalledAfter = std::chrono::minutes(2);

// The most of the operator's guidance that a workflow keeps and that a step's prompt quotes.
inline constexpr size_t kMaxGuidance = 2000;

// A plain value built for each use.
struct WorkflowEngine {
  db::Pool* Pool = nullptr;
  BlobReader Blobs;  // Absent: every document reads as empty.
  logging::Logger Log = logging::Default();
  std::function<Status(const Context&, int64_t task_id)> Enqueue;  // Absent: nothing is queued.
  const notify::Dispatcher* Notify = nullptr;                      // Absent: the operator is not told.
  std::function<bool(int64_t task_id)> CancelTask;

  // kErrWorkflowNotFound when there is no such row.
  Result<Workflow> Get(const Context& ctx, int64_t id) const;

  // Inserts the workflow and its first step's task(s) in one transaction and queues them after it.
  Result<Workflow> Start(const Context& ctx, const WorkflowStart& start) const;

  // What the workflow of a task does after a run of that task: nothing, a gate retry, a park, a wait for
  // sign-off or the next step. Runs under its own time limit, detached from `ctx`'s cancellation.
  Status AfterRun(const Context& ctx, int64_t task_id, bool success) const;

  // Moves the workflow past the step whose task `task_key` finished, from the status `expected`: to the
  // next step's task(s), or to done; it parks on an exhausted loop or the workflow's cost cap. `gate`
  // absent carries the gate of the status detail. kErrWorkflowNotAllowed or kErrFanOutMoved when another
  // writer moved first.
  Status Advance(const Context& ctx, const Workflow& flow, std::string_view task_key,
                 std::optional<json::Value> gate, std::string_view expected) const;

  // The guarded status write: only from `expected` (empty: any status that is not final), and with a
  // `fan_task` only while that task is still a member of the running fan-out. A detail without a gate
  // keeps the one before.
  Status WriteStatus(const Context& ctx, const Workflow& flow, std::string_view expected, int64_t fan_task,
                     std::string_view status, std::optional<json::Object> detail) const;
  // WriteStatus from the status as loaded.
  Status SetStatus(const Context& ctx, const Workflow& flow, std::string_view status,
                   std::optional<json::Object> detail) const;
  // Parks and tells the operator; a failed write is logged.
  void Park(const Context& ctx, const Workflow& flow, json::Object detail) const;

  // Makes the task a pending continuation of itself, posts the note to it from "harness" and queues it.
  Status ContinueTask(const Context& ctx, int64_t task_id, std::string_view note) const;

  // The step task and its workflow; kErrWorkflowNotFound when the task belongs to none.
  Result<std::pair<PhaseTask, Workflow>> LoadPhase(const Context& ctx, int64_t task_id) const;

  // The document that the task wrote for a step's output, if any.
  std::optional<StepArtifactFound> StepArtifact(const Context& ctx, int64_t task_id, std::string_view kind,
                                                std::string_view file) const;

  void NotifyText(const Context& ctx, std::string_view text) const;

  // The operator's levers. Each refuses a state that forbids it with kErrWorkflowNotAllowed, changes the
  // workflow only through conditional updates, and answers kErrWorkflowNotFound for an unknown id.

  // Signs off the step that waits for approval and moves on; the guidance goes to the next step's task.
  Status ApproveWithGuidance(const Context& ctx, int64_t workflow_id, std::string_view guidance) const;
  // Holds a running or waiting workflow; its step tasks go on.
  Status Pause(const Context& ctx, int64_t workflow_id) const;
  // Holds the workflow and stops its latest step tasks.
  Status Park(const Context& ctx, int64_t workflow_id) const;
  // Stops the current step and moves on as if it had finished.
  Status ForceNext(const Context& ctx, int64_t workflow_id, std::string_view guidance) const;
  // Lets a paused or parked workflow go on: back to its sign-off wait, or its newest step replayed.
  Status Resume(const Context& ctx, int64_t workflow_id) const;
  // The operator wrote to the task: its held workflow runs again. Failures are logged.
  void ResumeFromChat(const Context& ctx, std::string_view task_key) const;
  // Ends the workflow and cancels its tasks that have not started; running ones finish their run.
  Status Cancel(const Context& ctx, int64_t workflow_id) const;
  // Removes a workflow that is not running; its tasks stay, unlinked.
  Status Delete(const Context& ctx, int64_t workflow_id) const;

  // Moves on the running workflows that nobody moves any more, each idle for `idle`, which is longer than
  // any after-run takes: the end of a step task was recorded but its after-run was lost with its worker or
  // its database, or a step task was made and never queued. Answers how many it moved.
  Result<int64_t> RecoverStalled(const Context& ctx, Duration idle = kStalledAfter) const;

  // The members of the running fan-out, or else the newest task; id, key and status only.
  Result<std::vector<PhaseTask>> LatestStepTasks(const Context& ctx, const Workflow& flow) const;
  // Cancels a task that has not finished, its runs, its repository leases and its queue jobs.
  Status StopTask(const Context& ctx, const PhaseTask& task) const;

 private:
  struct StepRun {
    db::Tx* Tx = nullptr;
    const Workflow* Flow = nullptr;
    WorkflowState* State = nullptr;
    const workflow::Step* Step = nullptr;
    std::optional<int64_t> SkillID;
    std::vector<int64_t> DependsOn;
    std::vector<int64_t> Pins;
    std::map<std::string, int64_t> VendorPins;
  };
  struct GateOutcome {
    int64_t ArtifactID = 0;
    json::Object Record;
    bool Handled = false;
  };

  Result<std::vector<int64_t>> InsertStepRunPinned(const Context& ctx, const StepRun& run) const;
  void EnqueueTask(const Context& ctx, int64_t task_id) const;
  std::string BlobText(std::string_view sha256) const;
  Result<double> Spent(const Context& ctx, int64_t workflow_id) const;
  Result<workflow::Facts> StepFacts(const Context& ctx, const Workflow& flow) const;
  void KeepGuidance(const Context& ctx, const Workflow& flow, std::string_view guidance,
                    std::string_view expected) const;
  Result<GateOutcome> GateStep(const Context& ctx, const Workflow& flow, const PhaseTask& task,
                               const workflow::Step& step) const;
  Result<bool> FanOutDone(const Context& ctx, const Workflow& flow, const workflow::Step& step) const;
  Status SetGateRetries(const Context& ctx, int64_t workflow_id, std::string_view task_key,
                        int64_t count) const;
  Status RunAfter(const Context& ctx, int64_t task_id, bool success) const;
  Status OperatorPark(const Context& ctx, const Workflow& flow) const;
  Status ResumeTask(const Context& ctx, const PhaseTask& task) const;
};

// The files that the workflow's plans let its coding task touch: the "files_to_touch" of the artifacts
// pinned from each coding step's `allowlist_from`, each once. Empty on any failure.
std::vector<std::string> WorkflowAllowlist(const Context& ctx, db::Pool& pool, const BlobReader& blobs,
                                           int64_t task_id);

// The engine's own last step of a shared-coding workflow, which ships the branch.
workflow::Step DeliverStep(const workflow::Definition& definition);

// Sets the state of the workflow row.
Status WriteState(const Context& ctx, db::Execer& db, int64_t workflow_id, const WorkflowState& state);

// The text that tells a step task where it stands in its workflow.
std::string WorkflowOverview(std::string_view step_key, const Workflow& flow, const WorkflowState& state);

// The pinned artifacts of a step: the best of its newest task, one per vendor for a fan-out.
Result<std::vector<StepPin>> PinStepArtifacts(const Context& ctx, db::Execer& db, int64_t workflow_id,
                                              const workflow::Step& step);

// The 14 columns of a workflow row, each with "<alias>." before it when an alias is given.
std::string WorkflowColumns(std::string_view alias = "");

}  // namespace qv::workflows
