/*
 * Runs each task on a thread of its own, under a context tied to the owner instead of the starting
 * run.
 */
#include "runner/core/background.h"

namespace qv::runner {

void BackgroundTasks::Go(const Context& origin, std::string what,
                         std::function<void(const Context& ctx)> task) {
  logging::Go(threads_, log_, std::move(what), [this, detached = origin.Detached(), task = std::move(task)] {
    const CancelScope ctx = detached.WithCancel();
    // Declared after `ctx`, so the link goes before the scope that its callback uses.
    const auto link = running_.OnDone([&ctx] { ctx.Cancel(); });
    task(ctx);
  });
}

}  // namespace qv::runner
