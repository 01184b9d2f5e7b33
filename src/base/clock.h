#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "base/guarded.h"

namespace qv {

using namespace std::chrono_literals;

using Duration = std::chrono::nanoseconds;

// A moment of the calendar, between the years 1678 and 2262. Where there may be none, use std::optional.
using Time = std::chrono::sys_time<Duration>;

// A reading of a clock that never jumps, for deadlines and for measuring.
using Instant = std::chrono::time_point<std::chrono::steady_clock, Duration>;

// The source of time and of timers. Code reaches it through its Context, so that a test can supply one that
// it advances by hand.
class Clock {
 public:
  // A pending call. Destroying it withdraws the call, or waits for it if another thread is making it.
  class [[nodiscard]] Timer {
   public:
    Timer(Clock& clock, Instant due, std::function<void()> action);
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

   private:
    Clock& clock_;
    std::pair<Instant, uint64_t> key_;
  };

  // The system's clock. Its timers share one thread, so their actions must be brief.
  static Clock& System();

  virtual ~Clock() = default;

  virtual Time Now() const = 0;
  virtual Instant Steady() const = 0;

 protected:
  // Makes the calls that are due at `now`, earliest first. One thread at a time may do so.
  void FireDue(Instant now);
  std::optional<Instant> NextDue() const;
  bool HasTimerAt(Instant due) const;

  // Told of each new timer, with no lock held.
  virtual void OnTimerAdded(Instant due) = 0;

 private:
  using Key = std::pair<Instant, uint64_t>;

  struct Timers {
    std::map<Key, std::function<void()>> Pending;
    uint64_t LastID = 0;
    std::optional<Key> Firing;
    std::thread::id FiringThread;
  };

  Guarded<Timers> timers_;
  std::condition_variable_any fired_;
};

}  // namespace qv
