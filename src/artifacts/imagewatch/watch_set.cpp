/*
 * Runs each watch in a loop on its own thread and keeps a locked map from task key to running
 * watch. Start enters a watch in the map and its loop removes it on the way out, whether the watch
 * ended, was cancelled or crashed. One cancel scope is shared by all loops, so cancelling it ends
 * them together and makes Start refuse from then on.
 */
#include "artifacts/imagewatch/watch_set.h"

#include "base/text.h"
#include "os/crash.h"

namespace qv::imagewatch {
namespace {

constexpr size_t kPanicLength = 500;
constexpr size_t kStackLength = 4000;

}  // namespace

WatchSet::WatchSet(const Context& ctx) : scope_(ctx.WithCancel()) {}

WatchSet::~WatchSet() {
  // Cancelling must come before the join, which would otherwise wait for loops that have no reason
  // to end.
  scope_.Cancel();
  loops_.Join();
}

bool WatchSet::Start(std::shared_ptr<Watch> watch, Duration interval) {
  {
    auto running = running_.Lock();
    // Looked up and entered under one lock, so two starts for the same task cannot both succeed.
    if (scope_.Done() || running->contains(watch->TaskKey())) return false;
    running->emplace(watch->TaskKey(), watch);
  }
  loops_.Spawn([this, watch = std::move(watch), interval] { Loop(watch, interval); });
  return true;
}

std::shared_ptr<const Watch> WatchSet::Get(std::string_view task_key) const {
  auto running = running_.Lock();
  const auto found = running->find(task_key);
  return found == running->end() ? nullptr : found->second;
}

void WatchSet::StopAll(Duration grace) {
  scope_.Cancel();
  const CancelScope wait = Context::Background().WithTimeout(grace);
  loops_.Wait(wait).Ignore();
}

// A tick that takes longer than the interval is followed at once by the next; the beats missed meanwhile are
// not made up.
void WatchSet::Loop(const std::shared_ptr<Watch>& watch, Duration interval) {
  const Context& ctx = scope_;
  const logging::Logger& log = watch->Log();
  log.Info("image2text started", {{"task", watch->TaskKey()}, {"folder", watch->Folder()}});
  const std::optional<os::Crash> crash = os::CatchCrash([&] {
    Time next = ctx.Now();
    while (!watch->Tick(ctx)) {
      next += interval;
      const Time now = ctx.Now();
      // With a 250 ms interval, a tick of 100 ms is followed by a sleep of 150 ms. After one of
      // 600 ms, the next starts at once and the one after is due 250 ms later.
      if (next < now) next = now;
      if (!Sleep(ctx, next - now)) {
        // Cancelled while asleep: the state is saved with Stopped still empty, which marks the
        // watch as one to resume.
        watch->Save(ctx);
        return;
      }
    }
  });
  if (crash) {
    log.Error("image2text panicked; this watch stopped", {{"task", watch->TaskKey()},
                                                          {"panic", Cap(crash->What, kPanicLength)},
                                                          {"stack", Cap(crash->Stack, kStackLength)}});
  }
  // Reached after a crash too, so the task can be given a new watch.
  running_.Lock()->erase(watch->TaskKey());
}

WatchSet& RunningWatches() {
  static WatchSet set;
  return set;
}

}  // namespace qv::imagewatch
