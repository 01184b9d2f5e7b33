/*
 * Polls the task table from an elevated worker and, once the administration work is over, asks the
 * dashboard over HTTP for a restart with normal rights. StartElevationWatcher decides whether to
 * watch at all. WatchAdminElevation then has IsOver judge each count from ReadWorkload, and
 * ReportRestart turns the status of the request into an end or another try. The counts are read
 * afresh before each request, so work that arrives between tries holds it back.
 */
#include "app/elevation.h"

#include <cstdint>
#include <utility>

#include "os/elevation.h"
#include "os/env.h"
#include "platform/elevate/elevate.h"
#include "platform/httpapi/middleware.h"
#include "platform/httpx/client.h"

namespace qv::app {
namespace {

constexpr Duration kCheckInterval = 30s;
constexpr Duration kLeastStay = 2min;
constexpr Duration kWaitForFirstTask = 15min;
constexpr Duration kRequestLimit = 10s;

struct Workload {
  int64_t Running = 0;  // Of any type, since a restart would interrupt them.
  int64_t AdminQueued = 0;
  int64_t AdminFinished = 0;

  // An admin task that finished ends the wait at once; without one, 15 minutes must pass. Queued
  // tasks of other types do not hold it back.
  bool IsOver(Duration elapsed) const {
    return Running == 0 && AdminQueued == 0 && (AdminFinished > 0 || elapsed >= kWaitForFirstTask);
  }
};

// Finished means any status outside the four listed, with an update at or after `since`. A pending
// admin task is in none of the counts.
Result<Workload> ReadWorkload(const Context& ctx, db::Execer& db, Time since) {
  return db.QueryOne<Workload>(ctx, R"(
      SELECT count(*) FILTER (WHERE status IN ('running', 'verifying')),
             count(*) FILTER (WHERE task_type = 'admin' AND status = 'queued'),
             count(*) FILTER (WHERE task_type = 'admin' AND updated_at >= $1
                                AND status NOT IN ('pending', 'queued', 'running', 'verifying'))
      FROM tasks)",
                               since);
}

// The status of the dashboard's answer, or 0 for none.
int RequestNormalRestart(const Context& ctx, const config::Settings& settings) {
  httpx::Request request = httpx::Post(settings.WebBaseURL() + "/api/worker", "application/json",
                                       R"({"action":"normal","async":true})");
  if (!settings.InternalAPIToken.empty()) {
    request.Headers.Set(httpapi::kTokenHeader, settings.InternalAPIToken);
  }
  const Result<httpx::Stream> answer = httpx::Client(kRequestLimit).Open(ctx, std::move(request));
  // 0 takes the retry path in ReportRestart, like any status that is neither 2xx, 401 nor 403.
  return answer ? answer->Status : 0;
}

// Logs the dashboard's answer, and says whether it is final.
bool ReportRestart(int status, const logging::Logger& log) {
  if (status >= 200 && status < 300) {
    log.Info("admin work done — asked the dashboard to restart the worker with normal rights");
    return true;
  }
  if (status == 401 || status == 403) {
    log.Warn(
        "admin elevation: the dashboard refused the restart to normal rights — set INTERNAL_API_TOKEN for "
        "both tiers, or restart the worker from the toolbar");
    return true;
  }
  log.Warn("admin elevation: could not reach the dashboard to drop elevation; retrying",
           {{"status", status}});
  return false;
}

}  // namespace

void StartElevationWatcher(Worker& worker) {
  if (worker.Pool == nullptr || os::Getenv(elevate::kScopeVariable) != "admin" || !os::IsElevated()) return;
  // The job holds `worker` by reference, so the worker must outlive it.
  worker.Go("admin elevation", [&worker](const Context& ctx) {
    WatchAdminElevation(ctx, *worker.Pool, *worker.Settings, worker.Log);
  });
}

void WatchAdminElevation(const Context& ctx, db::Execer& db, const config::Settings& settings,
                         const logging::Logger& log) {
  // Wall time is compared with `updated_at`; steady time measures the stay, so that setting the
  // clock does not alter it.
  const Time started_at = ctx.Now();
  const Instant start = ctx.Steady();
  for (Duration wait = kLeastStay; Sleep(ctx, wait); wait = kCheckInterval) {
    const Result<Workload> workload = ReadWorkload(ctx, db, started_at);
    // A query cut short by the end of the context is not logged as a failure.
    if (ctx.Done()) return;
    if (!workload) {
      log.Warn("admin elevation: task check failed", {{"err", workload.error()}});
    } else if (workload->IsOver(ctx.Since(start)) &&
               ReportRestart(RequestNormalRestart(ctx, settings), log)) {
      return;
    }
  }
}

}  // namespace qv::app
