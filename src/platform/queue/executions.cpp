/*
 * Keeps the executions in progress in one guarded list and settles conflicts between those of the
 * same task. Supersede and CancelTask work on a copy of the list, so End can still take the lock
 * while they wait. Cancelling is only a request: they then wait, for a limited time, for End to
 * set the Ended event.
 */
#include "platform/queue/executions.h"

#include <algorithm>

namespace qv::queue {
namespace {

constexpr Duration kSupersedeGrace = 30s;
constexpr Duration kCancelGrace = 3s;

// The limit covers the whole list, not each entry: two executions under a 3 s limit get 3 s
// together. An empty list gives true at once.
bool AwaitAll(const Context& ctx, const Executions::List& executions, Duration limit) {
  const auto limited = ctx.WithTimeout(limit);
  return std::ranges::all_of(executions,
                             [&](const auto& each) { return each->Ended.Wait(limited).has_value(); });
}

}  // namespace

Executions::List Executions::Begin(const Context& ctx, std::vector<Job> jobs) {
  List begun;
  for (Job& job : jobs) begun.push_back(std::make_shared<Execution>(ctx, std::move(job)));
  auto active = active_.Lock();
  active->insert(active->end(), begun.begin(), begun.end());
  return begun;
}

// The caller must hold its own shared pointer, as the erase may drop the last other one. Ended is
// set last, so a woken waiter no longer finds the execution in the list.
void Executions::End(Execution& execution) {
  std::erase_if(*active_.Lock(), [&](const auto& each) { return each.get() == &execution; });
  execution.Ctx.Cancel();
  execution.Ended.Set();
}

std::vector<int64_t> Executions::JobIDs() const {
  std::vector<int64_t> ids;
  for (const auto& each : active_.Copy()) ids.push_back(each->Job.ID);
  return ids;
}

std::vector<int64_t> Executions::TaskIDs() const {
  std::vector<int64_t> ids;
  for (const auto& each : active_.Copy()) {
    if (each->TaskID != 0) ids.push_back(each->TaskID);
  }
  return ids;
}

Executions::List Executions::OfTask(int64_t task_id) const {
  List found = active_.Copy();
  // Task 0 matches nothing, so jobs that name no task never supersede each other.
  std::erase_if(found, [&](const auto& each) { return task_id == 0 || each->TaskID != task_id; });
  return found;
}

bool Executions::Supersede(const Execution& execution) {
  const int64_t task = execution.TaskID;
  const int64_t job = execution.Job.ID;
  List older;
  for (const auto& other : OfTask(task)) {
    // With jobs 5, 7 and 9 active, 7 stops here because of 9, and 5 is untouched since cancelling
    // starts only after this loop.
    if (other->Job.ID > job) {
      log_.Info("A newer job for the same task is already active — dropping this one",
                {{"task_id", task}, {"job", job}, {"newer_job", other->Job.ID}});
      return false;
    }
    if (other->Job.ID < job) older.push_back(other);
  }
  for (const auto& other : older) {
    other->Ctx.Cancel(kErrSuperseded);
    log_.Warn("Superseding an earlier execution of the same task",
              {{"task_id", task}, {"old_job", other->Job.ID}, {"new_job", job}});
  }
  if (!AwaitAll(execution.Ctx, older, kSupersedeGrace) && !execution.Ctx.Done()) {
    log_.Warn("Superseded execution still unwinding past the grace — continuing",
              {{"task_id", task}, {"new_job", job}, {"grace", kSupersedeGrace}});
  }
  // True even when an older execution outlasted the grace.
  return true;
}

bool Executions::CancelTask(const Context& ctx, int64_t task_id) {
  const List running = OfTask(task_id);
  for (const auto& each : running) {
    log_.Warn("Cancelling running task execution", {{"task_id", task_id}});
    each->Ctx.Cancel(kErrCancelledByOperator);
  }
  AwaitAll(ctx, running, kCancelGrace);
  return !running.empty();
}

}  // namespace qv::queue
