/*
 * Connects the scheduler's jobs and the stored schedules to their routes. The job handlers here
 * work on the live scheduler alone, while the handlers for schedules and run history are declared
 * in handlers.h. Reads are open, and each route that changes or starts something asks for a token.
 */
#include "api/schedules/routes.h"

#include <functional>
#include <string>

#include "api/schedules/handlers.h"
#include "scheduler/scheduler.h"
#include "scheduler/schedules.h"

namespace qv::api::schedules {
namespace {

struct JobBody {
  std::string Name;

  static void Fields(auto& self, auto&& field) { field("name", self.Name); }
};

Result<std::string> JobName(const Request& request) {
  // A failed parse leaves through TRY, so a caller sees either a name or the 422 to pass on.
  return TRY(OrDetail(BindJSON<JobBody>(request), 422, "invalid body")).Name;
}

Reply ListJobs(const Deps& deps, const Request&) { return WriteJSON(200, deps.Sched->GetAllJobs()); }

Reply RunJob(const Deps& deps, const Request& request) {
  const std::string name = TRY(JobName(request));
  if (!deps.Sched->RunJobNow(name)) return DetailErr(404, "Job not found: {}", name);
  return WriteJSON(200, {{"status", "ok"}, {"name", name}});
}

Reply StopJob(const Deps& deps, const Request& request) {
  const std::string name = TRY(JobName(request));
  if (!deps.Sched->StopJobNow(name)) return DetailErr(409, "Job not running or not found: {}", name);
  return WriteJSON(200, {{"status", "ok"}, {"name", name}});
}

Reply Fire(const Deps& deps, const Request& request) {
  const std::string id = request.PathValue("id");
  // A schedule is fired through its job in the scheduler, not through its row. The id goes into
  // the job name as text, so an id without a registered job, as for a disabled schedule, gives
  // 404.
  if (!deps.Sched->RunJobNow(scheduler::ScheduleJobName(id))) {
    return DetailErr(404, "schedule {} not registered (enabled?)", id);
  }
  return WriteJSON(200, {{"id", request.PathInt("id")}, {"status", "fired"}});
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  // The handlers above use `deps.Sched` without a check, so this return is what keeps a null
  // scheduler away from them.
  if (deps.Sched == nullptr) return;
  router.Handle("GET /internal/jobs", Access::kOpen, std::bind_front(ListJobs, deps));
  router.Handle("POST /internal/jobs/run", Access::kToken, std::bind_front(RunJob, deps));
  router.Handle("POST /internal/jobs/stop", Access::kToken, std::bind_front(StopJob, deps));
  router.Handle("GET /internal/schedules", Access::kOpen, std::bind_front(List, deps));
  router.Handle("POST /internal/schedules", Access::kToken, std::bind_front(Create, deps));
  router.Handle("PATCH /internal/schedules/{id}", Access::kToken, std::bind_front(Update, deps));
  router.Handle("DELETE /internal/schedules/{id}", Access::kToken, std::bind_front(Delete, deps));
  router.Handle("POST /internal/schedules/{id}/run", Access::kToken, std::bind_front(Fire, deps));
  router.Handle("GET /internal/schedules/{id}/runs", Access::kOpen, std::bind_front(ListRuns, deps));
  router.Handle("GET /internal/schedules/{id}/runs/{run}/result", Access::kOpen,
                std::bind_front(RunResult, deps));
}

}  // namespace qv::api::schedules
