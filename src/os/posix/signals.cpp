/*
 * Turns SIGINT and SIGTERM into calls of a callback on an ordinary thread. The handler notes the
 * signal and posts a semaphore, on which the hook's thread waits. This state is global to the
 * process, so Watch admits one hook at a time, and a hook that ends puts the earlier signal
 * actions back.
 */
#include "os/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stop_token>
#include <thread>
#include <utility>

#include <semaphore.h>

#include "os/posix/syscall.h"

namespace qv::os {
namespace {

// A signal handler has no argument of ours and may do little more than post a semaphore. This one is
// never destroyed, since a handler may still be running on another thread when the hook goes.
sem_t requests;
std::atomic<int> last_signal = 0;
std::atomic<bool> watching = false;

void OnSignal(int signal) {
  last_signal = signal;
  // sem_post may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  ::sem_post(&requests);
  errno = saved;
}

}  // namespace

class StopSignals::Hook {
 public:
  explicit Hook(Callback on_stop) {
    [[maybe_unused]] static const int initialised = ::sem_init(&requests, 0, 0);
    // Posts left over from an earlier hook would otherwise call on_stop at once.
    while (::sem_trywait(&requests) == 0) {
    }
    thread_ = std::jthread([on_stop = std::move(on_stop)](const std::stop_token& stop) {
      while (RetryOnInterrupt([] { return ::sem_wait(&requests); }) == 0 && !stop.stop_requested()) {
        // Each post gives one call, but only the last signal is kept: SIGINT and then SIGTERM
        // before the thread wakes give two calls with "terminated".
        on_stop(last_signal == SIGTERM ? "terminated" : "interrupt");
      }
    });

    struct sigaction action{};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previous_interrupt_);
    ::sigaction(SIGTERM, &action, &previous_terminate_);
  }

  ~Hook() {
    ::sigaction(SIGINT, &previous_interrupt_, nullptr);
    ::sigaction(SIGTERM, &previous_terminate_, nullptr);
    // The stop is requested before the post, so that the woken thread sees it and leaves without
    // calling back.
    thread_.request_stop();
    ::sem_post(&requests);
    thread_.join();
    // Cleared only after the join, so that a new hook never shares the semaphore with the old
    // thread.
    watching = false;
  }

 private:
  struct sigaction previous_interrupt_{};
  struct sigaction previous_terminate_{};
  std::jthread thread_;
};

Result<StopSignals> StopSignals::Watch(Callback on_stop) {
  if (watching.exchange(true)) return Errorf("stop signals are already being watched");
  return StopSignals(std::make_unique<Hook>(std::move(on_stop)));
}

StopSignals::StopSignals(std::unique_ptr<Hook> hook) : hook_(std::move(hook)) {}
StopSignals::StopSignals(StopSignals&&) noexcept = default;
StopSignals& StopSignals::operator=(StopSignals&&) noexcept = default;
StopSignals::~StopSignals() = default;

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace qv::os
