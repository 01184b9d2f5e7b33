#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/guarded.h"
#include "base/result.h"

namespace qv {

inline constexpr ErrorKind kErrChannelClosed{"channel closed"};
inline constexpr ErrorKind kErrWaitTimedOut{"wait timed out"};

// A bounded, closable queue between threads. To wait on several sources, send a std::variant.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  // Waits for room. Fails with kErrChannelClosed or the context's error.
  Status Send(const Context& ctx, T item) {
    auto state = state_.Lock();
    TRY(ctx.Await(changed_, state, [&] { return state->Closed || state->Items.size() < capacity_; }));
    if (state->Closed) return kErrChannelClosed;
    Push(*state, std::move(item));
    return {};
  }

  // False when the channel is full or closed.
  bool TrySend(T item) {
    auto state = state_.Lock();
    if (state->Closed || state->Items.size() >= capacity_) return false;
    Push(*state, std::move(item));
    return true;
  }

  // Waits for an item. Fails with the context's error, or with kErrChannelClosed once all that was sent
  // before Close() has been received.
  Result<T> Receive(const Context& ctx) {
    auto state = state_.Lock();
    TRY(ctx.Await(changed_, state, [&] { return state->Closed || !state->Items.empty(); }));
    if (state->Items.empty()) return kErrChannelClosed;
    return Pop(*state);
  }

  // As Receive(), but fails with kErrWaitTimedOut when `timeout` passes while the context still lives.
  Result<T> ReceiveFor(const Context& ctx, Duration timeout) {
    Result<T> item = Receive(ctx.WithTimeout(timeout));
    if (!item.Is(kErrDeadlineExceeded) || ctx.Done()) return item;
    if (std::optional<T> waiting = TryReceive()) return std::move(*waiting);
    return kErrWaitTimedOut;
  }

  std::optional<T> TryReceive() {
    auto state = state_.Lock();
    if (state->Items.empty()) return std::nullopt;
    return Pop(*state);
  }

  void Close() {
    auto state = state_.Lock();
    state->Closed = true;
    changed_.notify_all();
  }

 private:
  struct State {
    std::deque<T> Items;
    bool Closed = false;
  };

  void Push(State& state, T item) {
    state.Items.push_back(std::move(item));
    changed_.notify_all();
  }

  T Pop(State& state) {
    T item = std::move(state.Items.front());
    state.Items.pop_front();
    changed_.notify_all();
    return item;
  }

  const size_t capacity_;
  Guarded<State> state_;
  std::condition_variable_any changed_;
};

}  // namespace qv
