#include "base/thread_group.h"

#include <utility>

#include "base/scope_exit.h"

namespace qv {

void ThreadGroup::Spawn(std::move_only_function<void()> work) {
  auto threads = threads_.Lock();
  const auto self = threads->Running.emplace(threads->Running.end());
  ScopeExit not_started([&] { threads->Running.erase(self); });
  *self = std::jthread([this, self, work = std::move(work)]() mutable {
    std::exchange(work, nullptr)();
    Retire(self);
  });
  not_started.Dismiss();
}

void ThreadGroup::Retire(std::list<std::jthread>::iterator self) {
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
