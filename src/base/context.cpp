/*
 * Contexts form a tree of shared states, each with a stop source and a record of how it ended. A
 * cancel or an expired timer stores the ending and then requests the stop, whose callbacks carry
 * the same ending down to the children. Waiting code wakes through the stop token and reads the
 * record only afterwards.
 */
#include "base/context.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "base/guarded.h"

namespace qv {

struct Context::State {
  struct Ending {
    Error Err;
    Error Cause;
  };

  explicit State(Clock& clock) : TimeSource(clock) {}

  // The ending is stored before the stop is requested, so whoever sees Done() finds a value in
  // HowEnded(). The lock is released first because request_stop() runs the children's callbacks on
  // this thread, and they lock this `Ended` again.
  void End(Ending ending) {
    {
      auto ended = Ended.Lock();
      if (!*ended) *ended = std::move(ending);
    }
    Stop.request_stop();
  }

  void Expire() { End({kErrDeadlineExceeded, kErrDeadlineExceeded}); }
  Ending HowEnded() const { return Ended.Copy().value(); }

  Clock& TimeSource;
  std::optional<Instant> Deadline;
  Guarded<std::optional<Ending>> Ended;
  std::stop_source Stop;

  // These two call into this state from other threads, so they are declared last and destroyed first.
  std::optional<std::stop_callback<std::function<void()>>> ParentLink;
  std::optional<Clock::Timer> DeadlineTimer;
};

Context Context::Background(Clock& clock) { return Context(std::make_shared<State>(clock)); }

Context Context::Detached() const { return Background(GetClock()); }

CancelScope Context::WithCancel() const {
  auto child = std::make_shared<State>(GetClock());
  child->Deadline = state_->Deadline;
  // If the parent has already ended, the callback runs right here and the child starts out ended.
  // The child is held by raw pointer, since a shared one would make it own itself.
  child->ParentLink.emplace(Token(),
                            [parent = state_, self = child.get()] { self->End(parent->HowEnded()); });
  return CancelScope(std::move(child));
}

CancelScope Context::WithTimeout(Duration timeout) const {
  CancelScope scope = WithCancel();
  State* child = scope.state_.get();
  const Instant now = Steady();
  // Clamping keeps the sum in range: Duration::max() gives Instant::max(), and a negative timeout
  // counts as zero, which expires the child without a timer.
  const Instant due = now + std::clamp(timeout, Duration::zero(), Instant::max() - now);
  if (due == now) child->Expire();
  // An inherited deadline that is no later needs no timer here: the ancestor's end arrives through
  // ParentLink.
  if (child->Deadline && *child->Deadline <= due) return scope;

  child->Deadline = due;
  if (due > now) child->DeadlineTimer.emplace(GetClock(), due, [child] { child->Expire(); });
  return scope;
}

bool Context::Done() const { return state_->Stop.stop_requested(); }

Status Context::Check() const {
  if (Done()) return Err();
  return {};
}

Error Context::Err() const { return state_->HowEnded().Err; }

Error Context::Cause() const { return state_->HowEnded().Cause; }

std::optional<Duration> Context::Remaining() const {
  if (!state_->Deadline) return std::nullopt;
  return std::max(*state_->Deadline - Steady(), Duration::zero());
}

Clock& Context::GetClock() const { return state_->TimeSource; }

std::stop_token Context::Token() const { return state_->Stop.get_token(); }

CancelScope::~CancelScope() {
  if (state_) Cancel();
}

void CancelScope::Cancel() const { Cancel(kErrCanceled); }

void CancelScope::Cancel(Error cause) const {
  // A thread that this call wakes may destroy the scope before the call is over.
  const std::shared_ptr<State> state = state_;
  state->End({kErrCanceled, std::move(cause)});
}

bool Sleep(const Context& ctx, Duration duration) {
  const std::optional<Duration> remaining = ctx.Remaining();
  // On a tie the context's own end is awaited, so the result is false.
  if (remaining && *remaining <= duration) {
    AwaitDone(ctx);
    return false;
  }
  AwaitDone(ctx.WithTimeout(duration));
  return !ctx.Done();
}

void AwaitDone(const Context& ctx) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  ctx.Await(never, lock, [] { return false; }).Ignore();
}

}  // namespace qv
