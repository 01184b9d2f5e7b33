#pragma once

#include <condition_variable>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"
#include "base/result.h"

namespace qv {

inline constexpr ErrorKind kErrCanceled{"context canceled"};
inline constexpr ErrorKind kErrDeadlineExceeded{"context deadline exceeded"};

class CancelScope;

// The lifetime of a piece of work, and the clock it runs by. Everything that blocks takes one first, fails
// with Err() when it has ended, and is interrupted when it ends. Copies share their state and may be used
// from any thread.
class Context {
 public:
  // A context that never ends. `clock` must outlive it and all that derive from it.
  static Context Background(Clock& clock = Clock::System());

  // Children end with this context. Keep the scope in a variable: leaving it ends the child.
  CancelScope WithCancel() const;
  CancelScope WithTimeout(Duration timeout) const;

  // A context on the same clock that never ends, for work that has to outlast this one.
  Context Detached() const;

  bool Done() const;

  // Success while the context lives, else Err().
  Status Check() const;

  // kErrCanceled or kErrDeadlineExceeded. Only for a context that is Done().
  Error Err() const;

  // What was given to Cancel(), here or on an ancestor, else Err(). Only for a context that is Done().
  Error Cause() const;

  // The time left until the nearest deadline, never negative; nothing when there is no deadline.
  std::optional<Duration> Remaining() const;

  Time Now() const { return GetClock().Now(); }
  Instant Steady() const { return GetClock().Steady(); }
  Duration Since(Instant start) const { return Steady() - start; }
  Clock& GetClock() const;

  // Calls `action` once when the context ends, on the thread that ends it, or at once if it has ended. The
  // action must be brief. Destroying the returned object withdraws it, waiting for a call in progress.
  template <class F>
  [[nodiscard]] std::stop_callback<F> OnDone(F action) const {
    return std::stop_callback<F>(Token(), std::move(action));
  }

  // Waits on `changed` until `ready()` holds, or fails with Err(). `lock` is held on entry and on return.
  template <class Lock, class Predicate>
  Status Await(std::condition_variable_any& changed, Lock& lock, Predicate ready) const {
    TRY(Check());
    if (!changed.wait(lock, Token(), std::move(ready))) return Err();
    return {};
  }

 private:
  friend class CancelScope;
  struct State;

  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::stop_token Token() const;

  std::shared_ptr<State> state_;
};

// A context together with the right to end it. It ends at the latest when this object is destroyed.
class [[nodiscard]] CancelScope : public Context {
 public:
  CancelScope(CancelScope&&) = default;
  CancelScope& operator=(CancelScope&&) = delete;
  ~CancelScope();

  // Ends the context and all that derive from it. Only the first end counts.
  void Cancel() const;
  void Cancel(Error cause) const;

 private:
  friend class Context;
  using Context::Context;
};

// Waits for `duration`. False when the context has ended, also for a duration of zero or less.
[[nodiscard]] bool Sleep(const Context& ctx, Duration duration);

// Blocks until the context ends.
void AwaitDone(const Context& ctx);

}  // namespace qv
