#include "base/clock.h"

#include <stop_token>

namespace qv {
namespace {

class SystemClock final : public Clock {
 public:
  // The timers' thread starts with the clock, before there is any work: started with the first timer, it
  // could find the process out of threads, and a timer that never fires is a deadline that never comes.
  SystemClock() : thread_([this](std::stop_token stop) { Run(stop); }) {}

  Time Now() const override { return std::chrono::system_clock::now(); }
  Instant Steady() const override { return std::chrono::steady_clock::now(); }

 private:
  static constexpr Duration kLongestRest = 1h;

  void OnTimerAdded(Instant due) override {
    auto alarm = alarm_.Lock();
    if (due >= *alarm) return;
    *alarm = due;
    moved_.notify_one();
  }

  // The alarm is left standing when its timer is withdrawn. Most timers are, and waking once for nothing is
  // cheaper than waking for each of them.
  void Run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      FireDue(Steady());
      auto alarm = alarm_.Lock();
      *alarm = NextDue().value_or(Instant::max());
      while (!stop.stop_requested() && Steady() < *alarm) {
        const Instant due = *alarm;
        moved_.wait_until(alarm, stop, std::min(due, Steady() + kLongestRest), [&] { return *alarm != due; });
      }
    }
  }

  Guarded<Instant> alarm_{Instant::max()};
  std::condition_variable_any moved_;
  std::jthread thread_;
};

}  // namespace

Clock& Clock::System() {
  static SystemClock clock;
  return clock;
}

Clock::Timer::Timer(Clock& clock, Instant due, std::function<void()> action) : clock_(clock) {
  {
    auto timers = clock_.timers_.Lock();
    key_ = {due, ++timers->LastID};
    timers->Pending.emplace(key_, std::move(action));
  }
  clock_.OnTimerAdded(due);
}

Clock::Timer::~Timer() {
  auto timers = clock_.timers_.Lock();
  if (timers->Pending.erase(key_) > 0 || timers->FiringThread == std::this_thread::get_id()) return;
  clock_.fired_.wait(timers, [&] { return timers->Firing != key_; });
}

void Clock::FireDue(Instant now) {
  auto timers = timers_.Lock();
  while (!timers->Pending.empty() && timers->Pending.begin()->first.first <= now) {
    auto timer = timers->Pending.extract(timers->Pending.begin());
    timers->Firing = timer.key();
    timers->FiringThread = std::this_thread::get_id();
    timers.unlock();
    std::exchange(timer.mapped(), nullptr)();
    timers.lock();
    timers->Firing.reset();
    timers->FiringThread = {};
    fired_.notify_all();
  }
}

std::optional<Instant> Clock::NextDue() const {
  auto timers = timers_.Lock();
  if (timers->Pending.empty()) return std::nullopt;
  return timers->Pending.begin()->first.first;
}

bool Clock::HasTimerAt(Instant due) const {
  auto timers = timers_.Lock();
  auto it = timers->Pending.lower_bound({due, 0});
  return it != timers->Pending.end() && it->first.first == due;
}

}  // namespace qv
