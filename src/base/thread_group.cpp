/*
 * Runs work on threads in two ways: a fixed set that ends with the call, or a group whose threads
 * come and go. A group's thread retires by moving its own handle from the running list to the
 * finished slot, where the next one to retire, or `Join`, picks it up and joins it. List and slot
 * are touched under one lock, and joining is done after its release.
 */
#include "base/thread_group.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/scope_exit.h"

namespace qv {

void RunBeside(size_t count, const std::function<void(size_t)>& work) {
  if (count == 0) return;
  std::mutex first_lock;
  std::exception_ptr first;
  const auto guarded = [&](size_t i) {
    try {
      work(i);
    } catch (...) {
      const std::scoped_lock hold(first_lock);
      // Later exceptions are dropped. None may leave a helper thread, as that would end the
      // process.
      if (!first) first = std::current_exception();
    }
  };
  {
    // Joined on leaving, also when a thread cannot be started.
    std::vector<std::jthread> helpers;
    helpers.reserve(count - 1);
    for (size_t i = 0; i + 1 < count; ++i) helpers.emplace_back(guarded, i);
    guarded(count - 1);
  }
  if (first) std::rethrow_exception(first);
}

void ThreadGroup::Spawn(std::move_only_function<void()> work) {
  auto threads = threads_.Lock();
  // The entry is made first so that the thread can know its own place. The lock is held until the
  // handle is stored, so a thread that ends at once waits in `Retire` instead of moving an empty
  // handle.
  const auto self = threads->Running.emplace(threads->Running.end());
  ScopeExit not_started([&] { threads->Running.erase(self); });
  *self = std::jthread([this, self, work = std::move(work)]() mutable {
    // Destroys the callable and its captures before the thread retires, hence before `Wait` or
    // `Join` can return.
    std::exchange(work, nullptr)();
    Retire(self);
  });
  not_started.Dismiss();
}

Status ThreadGroup::TrySpawn(std::move_only_function<void()> work) {
  try {
    Spawn(std::move(work));
  } catch (const std::system_error& failure) {
    return Error(failure.what()).WithKind(kErrNoThread);
  }
  return {};
}

void ThreadGroup::Retire(std::list<std::jthread>::iterator self) {
  // Declared before the lock so that it is destroyed, and thereby joined, after the lock is
  // released. `Join` orders its locals likewise.
  std::jthread previous;
  auto threads = threads_.Lock();
  previous = std::exchange(threads->Finished, std::move(*self));
  threads->Running.erase(self);
  retired_.notify_all();
}

Status ThreadGroup::Wait(const Context& ctx) {
  auto threads = threads_.Lock();
  return ctx.Await(retired_, threads, [&] { return threads->Running.empty(); });
}

void ThreadGroup::Join() {
  std::jthread last;
  auto threads = threads_.Lock();
  retired_.wait(threads, [&] { return threads->Running.empty(); });
  last = std::move(threads->Finished);
}

size_t ThreadGroup::Running() const { return threads_.Lock()->Running.size(); }

}  // namespace qv
