/*
 * Starts the queue consumer when settings and database allow, ties its stop to the worker's drain
 * and close, and gives the API handlers a way to cancel tasks and see whether it runs.
 */
#include "app/consumer.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/queue/consumer.h"

namespace qv::app {

void StartConsumer(Worker& worker, const std::function<queue::Hooks(Worker&)>& start_runner) {
  const config::Settings& settings = *worker.Settings;
  if (!settings.QueueConsumerEnabled) {
    worker.Log.Info("PgQueuer consumer disabled (QUEUE_CONSUMER_ENABLED=false) — another process consumes");
    return;
  }
  if (worker.Pool == nullptr) return;

  queue::Hooks hooks = settings.GoLightTasks && start_runner ? start_runner(worker) : queue::Hooks();
  // Cleared after start_runner has filled the hooks, so light tasks can run without coding ones.
  if (!settings.GoCodingTasks) hooks.CodingRunner = nullptr;
  auto& consumer = worker.Own(std::make_unique<queue::Consumer>(
      *worker.Pool, worker.Log, queue::Options{.Concurrency = settings.WorkerConcurrency}, std::move(hooks)));

  // A run that outlasted the stop cannot be joined and must not go on, since its job is back in the queue.
  worker.OnClose([&consumer] {
    if (consumer.ActiveCount() > 0) std::_Exit(EXIT_SUCCESS);
  });
  consumer.Start(worker.Ctx);
  worker.OnDrain([&consumer] { consumer.Stop(); });
  worker.Deps.CancelTask = std::bind_front(&queue::Consumer::CancelTask, &consumer);

  // The flag is shared by both closures, so ConsumerRunning can be asked without touching the
  // consumer.
  const auto running = std::make_shared<std::atomic<bool>>(true);
  worker.OnClose([running] { *running = false; });
  worker.Deps.ConsumerRunning = [running] { return running->load(); };
}

}  // namespace qv::app
