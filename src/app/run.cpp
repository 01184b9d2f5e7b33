#include "app/run.h"

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "app/boot.h"
#include "app/consumer.h"
#include "app/corpus.h"
#include "app/elevation.h"
#include "app/git.h"
#include "app/lull.h"
#include "app/messaging.h"
#include "app/metrics.h"
#include "app/routes.h"
#include "app/runner.h"
#include "app/scheduler.h"
#include "app/wiring.h"
#include "app/worker.h"
#include "base/channel.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "os/signals.h"
#include "platform/config/config.h"
#include "platform/httpapi/middleware.h"
#include "platform/httpapi/server.h"
#include "platform/sandbox/sandbox.h"
#include "runner/core/worker_routes.h"
#include "sessions/redact.h"
#include "sessions/usage/limits.h"
#include "skills/registry/registration.h"

namespace qv::app {
namespace {

constexpr Duration kRequestGrace = 15s;

// The system's sandbox is probed once, at the start, so that the first Pi run need not wait for it.
void ProbeSandbox(const Worker& worker) {
  const sandbox::Availability found = sandbox::Available();
  worker.Log.Info("Pi sandbox probed", {{"kind", Or(found.Kind, "none")}, {"reason", found.Reason}});
}

// The start runs some code of every area once, and the probe of the sandbox and the skill sync that it begins
// may end after it. Once all three have ended, the worker lets go of the pages that they mapped, and again
// after each round of the maintenance jobs: an idle worker runs little of that code again.
constexpr int kStartPieces = 3;

// The services that routes depend on. Each fills in its share of `worker.Deps`.
void StartServices(Worker& worker, const Wiring& wiring, Lull& lull) {
  worker.Go("sandbox probe", [&worker, &lull](const Context&) {
    // Also when the probe fails by a crash, which would otherwise keep all that the start mapped.
    const ScopeExit ended([&lull] { lull.StartPieceEnded(); });
    ProbeSandbox(worker);
  });
  StartScheduler(worker, WithMetricsJobs(worker, {.SendText = NewTextSender(worker),
                                                  .AfterLastRun = [&lull] { lull.WorkEnded(); }}));
  StartConsumer(worker, [&wiring](Worker& owner) { return StartRunner(owner, wiring); });
  AddCrewRelay(worker);
  worker.Go("skill sync", [&worker, &lull](const Context& ctx) {
    const ScopeExit ended([&lull] { lull.StartPieceEnded(); });
    skills::SyncSkillsOnBoot(ctx, worker.Pool, worker.Log);
  });
}

// The services that call the worker's own routes, or make no sense without them.
void StartClients(Worker& worker, const Wiring& wiring) {
  StartTelegramPolling(worker, wiring.Callback);
  StartElevationWatcher(worker);
}

// What the places kept beyond the bound on connections answer, so that a crowd of stalled clients locks out
// neither a health check nor the operator: /health, and any request that carries the token.
bool IsUrgent(const httpapi::Request& request) {
  return request.Path == "/health" || httpapi::HasToken(request, config::Current()->InternalAPIToken);
}

Result<std::unique_ptr<httpapi::Server>> Listen(const Worker& worker, httpapi::Handler routes) {
  const config::Settings& settings = *worker.Settings;
  const std::string address = fmt::format("{}:{}", settings.WorkerHost, settings.WorkerPort);
  worker.Log.Info("worker listening", {{"addr", address}});
  if (settings.WorkerPort < 0 || settings.WorkerPort > 65535) {
    return Errorf("listen on {}: invalid port", address);
  }
  return httpapi::Server::Start(worker.Ctx,
                                {.Host = std::string(Trim(settings.WorkerHost, "[]")),
                                 .Port = static_cast<int>(settings.WorkerPort),
                                 .Urgent = IsUrgent,
                                 .Log = worker.Log},
                                std::move(routes));
}

}  // namespace

Status Run() {
  Channel<logging::Attr> stop_requests(1);
  const std::unique_ptr<Worker> worker = TRY(Boot());
  // Before the queue and the routes, whose git would otherwise run what a killed run's agent left.
  UndoWhatEndedRunsLeft(*worker);

  // Before any job is claimed, so that a signal always finds the worker able to hand its jobs back.
  const os::StopSignals signals =
      TRY(os::StopSignals::Watch([&](std::string_view name) { stop_requests.TrySend({"signal", name}); }));
  worker->Deps.ReleaseElevation = [&] {
    stop_requests.TrySend(
        {"reason", "elevation released — the dashboard restarts the worker with normal rights"});
  };

  const Wiring wiring = Wire();
  worker->Deps.Caps = wiring.HandlerCaps;
  worker->Deps.DecisionGate = wiring.DecisionGate;
  // The session readers mask as the worker does; the usage shown beside their lists is the vendors'.
  sessions::SetRedactor(wiring.SessionRedactor);
  worker->Deps.Caps.Usage = std::make_shared<sessions::VendorLimits>();
  // Owned before the scheduler, which stops before it goes.
  Lull& lull = worker->Own(std::make_unique<Lull>(kStartPieces));
  StartCorpus(*worker, wiring);
  StartServices(*worker, wiring, lull);
  // Once every service has filled in what its routes depend on. The runs' own listeners serve them too.
  const httpapi::Handler routes = New(worker->Deps, worker->ExtraRoutes);
  wiring.RunnerCaps.Routes->Bind(routes);
  // Declared after the worker, so that the last request has ended before the services go.
  std::unique_ptr<httpapi::Server> server = TRY(Listen(*worker, routes));
  StartClients(*worker, wiring);
  lull.StartPieceEnded();

  const logging::Attr cause = TRY(stop_requests.Receive(worker->Ctx));
  worker->Log.Info("shutting down", {cause});
  // Its only failure is a request that outlasts the grace, and such a request is cut off.
  worker->Drain([&] { server->Shutdown(worker->Ctx.WithTimeout(kRequestGrace)).Ignore(); });
  server.reset();
  // While signals are still caught, so that a second one does not cut the clean-up short.
  worker->Close();
  return {};
}

}  // namespace qv::app
