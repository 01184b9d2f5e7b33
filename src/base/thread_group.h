#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <thread>

#include "base/context.h"
#include "base/guarded.h"
#include "base/result.h"

namespace qv {

// The owner of threads that come and go. Its destructor waits for all of them, so declare it after what they
// use and end their context first. It may be used from any thread, its own included.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { Join(); }

  // Runs `work` on a new thread. An exception that leaves it ends the process; logging::Go guards against
  // that.
  void Spawn(std::move_only_function<void()> work);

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

}  // namespace qv
