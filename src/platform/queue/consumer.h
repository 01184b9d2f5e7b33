#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"
#include "platform/queue/hooks.h"  // IWYU pragma: export

namespace qv::queue {

// A value of zero or less stands for the default.
struct Options {
  int64_t Concurrency = 2;
  Duration PollInterval = 30s;  // Between polls when nothing wakes the consumer.
  Duration StopGrace = 20s;
};

// Claims due task jobs and runs each on a thread of its own. Any number of consumers may share a database:
// a job is held by one at a time, and those of a consumer that died are taken back after three minutes.
class Consumer {
 public:
  Consumer(db::Pool& pool, logging::Logger log, Options options, Hooks hooks = {});
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Stops, and waits even for the runs that outlasted the grace.
  ~Consumer();

  // Call it once, before other threads use the consumer.
  void Start(const Context& ctx);

  // Ends the runs and hands their jobs back to the queue, after the grace at the latest. Does nothing unless
  // the consumer is running.
  void Stop();

  // Ends the task's executions and waits up to 3 s for them. False when it has none.
  bool CancelTask(int64_t task_id);

  size_t ActiveCount() const;

 private:
  class Session;

  db::Pool& pool_;
  const logging::Logger log_;
  const Options options_;
  const Hooks hooks_;
  std::unique_ptr<Session> session_;
};

}  // namespace qv::queue
