#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/guarded.h"
#include "base/result.h"

// Waiting that a context can interrupt. For state that is only held briefly, use Guarded.

namespace qv {

// Something held, such as a lock, and given back when this is destroyed.
class [[nodiscard]] Hold {
 public:
  Hold() = default;
  explicit Hold(std::function<void()> release) : release_(std::move(release)) {}
  Hold(Hold&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  Hold& operator=(Hold&& other) noexcept;
  ~Hold() { Release(); }

  // Gives it back early. Later calls do nothing.
  void Release();

 private:
  std::function<void()> release_;
};

// A flag that threads wait for. It stays set until Reset().
class Event {
 public:
  void Set();
  void Reset();
  bool IsSet() const;

  Status Wait(const Context& ctx) const;

  // Whether the flag is set by the time `timeout` has passed or the context has ended.
  [[nodiscard]] bool WaitFor(const Context& ctx, Duration timeout) const;

 private:
  Guarded<bool> set_;
  mutable std::condition_variable_any changed_;
};

// Admits a fixed number of holders at a time.
class Semaphore {
 public:
  explicit Semaphore(size_t permits) : free_(permits) {}

  Result<Hold> Acquire(const Context& ctx);
  std::optional<Hold> TryAcquire();

 private:
  Hold Take(size_t& free);

  Guarded<size_t> free_;
  std::condition_variable_any released_;
};

// A lock that may be held for long, across calls that block.
class Mutex {
 public:
  Result<Hold> Lock(const Context& ctx) { return turn_.Acquire(ctx); }
  std::optional<Hold> TryLock() { return turn_.TryAcquire(); }

 private:
  Semaphore turn_{1};
};

// One Mutex for each name. A name that nobody holds takes no memory.
class KeyedMutex {
 public:
  Result<Hold> Lock(const Context& ctx, std::string_view key);
  std::optional<Hold> TryLock(std::string_view key);

 private:
  using Keys = std::set<std::string, std::less<>>;

  Hold Take(Keys& held, std::string_view key);

  Guarded<Keys> held_;
  std::condition_variable_any released_;
};

}  // namespace qv
