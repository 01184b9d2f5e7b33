#pragma once

#include <array>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/context.h"
#include "base/guarded.h"
#include "base/result.h"

namespace qv {

inline constexpr ErrorKind kErrNoThread{"no thread could be started"};

// The owner of threads that come and go. Its destructor waits for all of them, so declare it after what they
// use and end their context first. It may be used from any thread, its own included.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { Join(); }

  // Runs `work` on a new thread. An exception that leaves it ends the process; logging::Go guards against
  // that.
  void Spawn(std::move_only_function<void()> work);
  // As Spawn, but when the system has no thread to give, fails with kErrNoThread, `work` undone, instead of
  // throwing: for work that one caller asks for, whom the refusal can reach.
  Status TrySpawn(std::move_only_function<void()> work);

  // Waits until no thread is at work, or fails with the context's error. Not for the group's own threads.
  Status Wait(const Context& ctx);
  void Join();

  size_t Running() const;

 private:
  struct Threads {
    std::list<std::jthread> Running;
    // The thread that finished last. The next one to finish joins it, so at most one waits to be joined.
    std::jthread Finished;
  };

  void Retire(std::list<std::jthread>::iterator self);

  Guarded<Threads> threads_;
  std::condition_variable_any retired_;
};

// Runs `work(0)` to `work(count - 1)` side by side, the last on the calling thread, and returns once all have
// ended. The first exception that left any of them is thrown again here, after all have ended, so a step's
// threads end with it and its guard sees what went wrong.
void RunBeside(size_t count, const std::function<void(size_t)>& work);

namespace detail {

template <typename F>
using BesideResult =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate, std::invoke_result_t<F&>>;

template <typename F>
BesideResult<F> CallBeside(F& work) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    work();
    return {};
  } else {
    return work();
  }
}

}  // namespace detail

// Runs the callables side by side, the last on the calling thread, and gives what each returned (a
// std::monostate for those that return nothing), in their order. An exception is thrown again as above.
template <std::invocable... F>
std::tuple<detail::BesideResult<F>...> Beside(F&&... work) {
  std::tuple<std::optional<detail::BesideResult<F>>...> results;
  [&]<size_t... I>(std::index_sequence<I...>) {
    const std::array<std::function<void()>, sizeof...(F)> calls = {
        [&] { std::get<I>(results).emplace(detail::CallBeside(work)); }...};
    RunBeside(calls.size(), [&](size_t i) { calls[i](); });
  }(std::index_sequence_for<F...>{});
  return std::apply([](auto&... result) { return std::tuple{std::move(*result)...}; }, results);
}

}  // namespace qv
