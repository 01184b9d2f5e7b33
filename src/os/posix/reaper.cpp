/*
 * Reaps child processes in the background, so that none stays a zombie. Adopt adds a child to the
 * shared list and rings an eventfd; the thread then leaves poll, reaps what has ended and polls
 * again on the rest.
 */
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include "base/guarded.h"
#include "os/posix/spawn.h"
#include "os/posix/syscall.h"

namespace qv::os {
namespace {

// One thread for all the children that nobody waits for. It does not hold up the end of the program.
class Reaper {
 public:
  void Adopt(Spawned child) {
    children_.Lock()->push_back(std::move(child));
    Wake();
  }

 private:
  void Wake() { ::eventfd_write(Fd(wake_), 1); }

  void Run(const std::stop_token& stop) {
    const std::stop_callback wake_to_stop(stop, [this] { Wake(); });
    while (!stop.stop_requested()) {
      std::vector<pollfd> watched = ReapAndListRest();
      watched.push_back({.fd = Fd(wake_), .events = POLLIN});
      ::poll(watched.data(), watched.size(), -1);
      // The read sets the counter back to zero, without which poll would return at once from then
      // on.
      eventfd_t count = 0;
      ::eventfd_read(Fd(wake_), &count);
    }
  }

  std::vector<pollfd> ReapAndListRest() {
    const auto children = children_.Lock();
    // An error of waitpid, -1, also drops the child, so one that cannot be waited for does not
    // stay listed.
    std::erase_if(*children, [](const Spawned& child) { return ::waitpid(child.ID, nullptr, WNOHANG) != 0; });
    std::vector<pollfd> running;
    for (const Spawned& child : *children) running.push_back({.fd = Fd(child.Exit), .events = POLLIN});
    return running;
  }

  Guarded<std::vector<Spawned>> children_;
  Handle wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  // Declared last, so the thread starts after the list and the eventfd exist and is joined before
  // they go.
  std::jthread thread_{[this](const std::stop_token& stop) { Run(stop); }};
};

}  // namespace

void ReapLater(Spawned child) {
  static Reaper reaper;
  reaper.Adopt(std::move(child));
}

}  // namespace qv::os
