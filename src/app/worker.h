#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/deps.h"
#include "base/context.h"
#include "base/thread_group.h"
#include "platform/config/settings.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

namespace qv::app {

// What the steps of the start-up share, and the owner of all that they start. A step is a function in a file
// of its own, called from run.cpp:
//
//   void StartSweeper(Worker& worker) {
//     if (worker.Pool == nullptr) return;
//     auto& sweeper = worker.Own(std::make_unique<Sweeper>(*worker.Pool, worker.Log));
//     sweeper.Start(worker.Ctx);
//     worker.OnClose([&sweeper] { sweeper.Stop(); });
//   }
//
// Only the thread that runs the start-up calls its functions.
class Worker {
 public:
  explicit Worker(logging::Logger log) : Log(std::move(log)) {}
  ~Worker() { Close(); }

  const Context Ctx = Context::Background();  // Never ends.
  const logging::Logger Log;
  std::shared_ptr<const config::Settings> Settings;  // As of the start, with all of the vault's layers.
  db::Pool* Pool = nullptr;                          // Null without a database.
  api::Deps Deps;
  std::vector<api::Registrar> ExtraRoutes;  // Those that a service brings along.

  // Keeps `object` until Close reaches it.
  template <class T>
  T& Own(std::unique_ptr<T> object) {
    T& owned = *object;
    OnClose([object = std::move(object)]() mutable { object.reset(); });
    return owned;
  }

  // Starts a background task whose context ends when Close begins.
  void Go(std::string what, std::function<void(const Context& ctx)> task);

  // Adds a step to Close.
  void OnClose(std::move_only_function<void()> step);

  // For a stop that takes its time, like handing jobs back. It is called once: by Drain, or else by Close.
  void OnDrain(std::function<void()> stop);

  // Calls the stops of OnDrain and `meanwhile` side by side, and waits for them all.
  void Drain(const std::function<void()>& meanwhile);

  // Ends the background tasks, then runs the steps and frees the objects, the last added first.
  void Close();

 private:
  CancelScope running_ = Ctx.WithCancel();
  ThreadGroup tasks_;
  std::vector<std::function<void()>> drain_steps_;
  std::vector<std::move_only_function<void()>> close_steps_;
};

}  // namespace qv::app
