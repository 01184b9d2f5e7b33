#include "platform/queue/consumer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "base/thread_group.h"
#include "os/crash.h"
#include "os/memory.h"
#include "platform/queue/claims.h"
#include "platform/queue/executions.h"
#include "platform/queue/pause.h"
#include "platform/queue/process.h"
#include "platform/queue/settlement.h"

namespace qv::queue {
namespace {

constexpr Duration kHeartbeatInterval = 30s;
constexpr Duration kListenRetry = 5s;
// A job is due once its time has passed, so a poll at the very time may just miss it.
constexpr Duration kLeastDueWait = 5ms;

Options WithDefaults(Options options) {
  constexpr Options kDefaults;
  if (options.Concurrency <= 0) options.Concurrency = kDefaults.Concurrency;
  if (options.PollInterval <= 0s) options.PollInterval = kDefaults.PollInterval;
  if (options.StopGrace <= 0s) options.StopGrace = kDefaults.StopGrace;
  return options;
}

// Polls are made one at a time, so that each counts the free slots right. One asked for while another is
// under way is made by that one's thread once more when it ends, so that nobody waits across another's
// statements and any number of wake-ups during a poll lead to one further poll.
class PollTurn {
 public:
  // True when the caller is to poll now.
  bool Take() {
    State seen = kFree;
    while (!state_.compare_exchange_weak(seen, seen == kFree ? kTaken : kWanted)) {
    }
    return seen == kFree;
  }

  // True when another poll was asked for meanwhile: the caller keeps the turn and polls again.
  bool Pass() {
    State seen = kTaken;
    if (state_.compare_exchange_strong(seen, kFree)) return false;
    state_.store(kTaken);  // Only the holder of the turn leaves kWanted.
    return true;
  }

 private:
  enum State : uint8_t { kFree, kTaken, kWanted };

  std::atomic<State> state_ = kFree;
};

}  // namespace

// A started consumer: its manager id, its three loops and its executors.
class Consumer::Session {
 public:
  Session(const Consumer& consumer, const Context& ctx)
      : pool_(consumer.pool_),
        log_(consumer.log_),
        options_(consumer.options_),
        hooks_(consumer.hooks_),
        ctx_(ctx.WithCancel()) {}

  void Start() {
    log_.Info("Starting PgQueuer consumer",
              {{"concurrency", options_.Concurrency}, {"manager_id", claims_.ManagerID()}});
    listener_ =
        std::jthread([this] { logging::RunGuarded(log_, "queue listener", [this] { ListenLoop(); }); });
    logging::Go(helpers_, log_, "queue heartbeat", [this] { HeartbeatLoop(); });
    poller_ = std::jthread([this] { PollLoop(); });
  }

  // Both the poll loop and the listener claim, so both have ended before the jobs are counted.
  void Stop() {
    if (!poller_.joinable()) return;
    ctx_.Cancel();
    poller_.join();
    listener_.join();
    if (!executors_.Wait(ctx_.Detached().WithTimeout(options_.StopGrace))) {
      log_.Warn("Executors still running past the stop grace — handing their jobs back",
                {{"grace", options_.StopGrace}, {"active", active_.Count()}});
    }
    settlement_.HandBack(ctx_, active_.JobIDs());
    log_.Info("PgQueuer consumer stopped");
  }

  bool CancelTask(int64_t task_id) { return active_.CancelTask(ctx_.Detached(), task_id); }
  size_t ActiveCount() const { return active_.Count(); }

 private:
  void Poke() { wake_.TrySend({}); }

  void PollLoop() {
    while (!ctx_.Done()) {
      Poll(pool_);
      wake_.ReceiveFor(ctx_, options_.PollInterval).Ignore();
    }
  }

  // Polls on `db`, unless another poll is under way: that one then polls again, on its own connection.
  void Poll(db::Execer& db) {
    if (!turn_.Take()) return;
    do {
      logging::RunGuarded(log_, "queue poll", [&] {
        if (!ctx_.Done()) PollOnce(db);
      });
    } while (turn_.Pass());
  }

  // The claim comes first, so that a notification costs one round trip before its job starts. It also looks
  // for orphans, and when there are some they go back to the queue before it claims again.
  void PollOnce(db::Execer& db) {
    bool reclaimed = false;
    const int64_t free_slots = options_.Concurrency - static_cast<int64_t>(active_.Count());
    if (free_slots > 0) {
      std::vector<Job> claimed = Claim(db, free_slots, reclaimed);
      if (ctx_.Done()) GiveBack(std::exchange(claimed, {}));
      for (auto& execution : active_.Begin(ctx_, std::move(claimed))) {
        logging::Go(executors_, log_, "queue executor", [this, execution] { Execute(*execution); });
      }
    }
    if (!reclaimed && settlement_.ReclaimOrphans(ctx_, active_.JobIDs()) > 0) Poke();
  }

  // A stop that began during the claim may have handed back a job that the claim then took again. Nothing has
  // run since, so the jobs go back as they are, and their tasks are left alone.
  void GiveBack(const std::vector<Job>& jobs) const {
    for (const Job& job : jobs) {
      if (const Result<bool> returned = claims_.HandBack(CleanupContext(ctx_), job.ID); !returned) {
        log_.Error("could not return jobs to the queue", {{"job", job.ID}, {"err", returned.error()}});
      }
    }
  }

  // The claim reads the pause flag itself in the forms that SetPaused writes; any other form is read by
  // `Paused`, and the claim is made once more while the flag still holds what that found clear. Orphans found
  // by the claim go back first, and the claim after that does not wait for them, since some may not go back.
  std::vector<Job> Claim(db::Execer& db, int64_t limit, bool& reclaimed) {
    const std::vector<int64_t> active = active_.JobIDs();
    ClaimTerms terms{.Except = active};
    for (int round = 0; round < 3; ++round) {
      std::optional<Claimed> claimed = TryClaim(db, limit, terms);
      if (!claimed) return {};
      PollWhenDue(claimed->NextDueIn);
      if (!claimed->FlagClear) {
        std::optional<PauseFlag> flag = PausedNow(db);
        if (!flag || flag->Paused) return {};
        terms.FlagReadClear = std::move(flag->Stored);
      }
      if (claimed->OrphansWaiting) {
        settlement_.ReclaimOrphans(ctx_, active);
        reclaimed = true;
        terms.YieldToOrphans = false;
      }
      if (claimed->FlagClear && !claimed->OrphansWaiting) {
        NotePaused(false);
        return std::move(claimed->Jobs);
      }
    }
    return {};  // The flag kept changing: the next poll reads it again.
  }

  // A job falls due unannounced, a deferred one for instance: it is claimed then, not on the next poll. One
  // timer stands for the earliest due that a poll has seen and that has not yet passed.
  void PollWhenDue(std::optional<Duration> due_in) {
    if (!due_in) return;
    const Instant now = ctx_.Steady();
    const Instant due = now + std::max<Duration>(*due_in, kLeastDueWait);
    auto timer = due_timer_.Lock();
    if (timer->Armed && timer->Due > now && timer->Due <= due) return;
    timer->Armed.reset();
    timer->Due = due;
    timer->Armed.emplace(ctx_.GetClock(), due, [this] { Poke(); });
  }

  // Nothing when the flag could not be read.
  std::optional<PauseFlag> PausedNow(db::Execer& db) {
    Result<PauseFlag> flag = ReadPauseFlag(ctx_, db);
    if (!flag) {
      log_.Warn("could not read the pause flag — skipping this poll", {{"err", flag.error()}});
      return std::nullopt;
    }
    NotePaused(flag->Paused);
    return std::move(*flag);
  }

  void NotePaused(bool paused) {
    if (paused != std::exchange(was_paused_, paused)) {
      log_.Info(paused ? "Dispatching paused — no new jobs will be picked" : "Dispatching resumed");
    }
  }

  // A stop does not interrupt the claim: it might commit unseen, and strand its jobs until they are orphans.
  std::optional<Claimed> TryClaim(db::Execer& db, int64_t limit, const ClaimTerms& terms) const {
    const Result<db::Rows> rows = claims_.Claim(CleanupContext(ctx_), db, limit, terms);
    if (!rows) {
      log_.Error("dequeue failed", {{"err", rows.error()}});
      return std::nullopt;
    }
    Result<Claimed> claimed = ReadClaim(*rows);
    if (!claimed) {
      log_.Error("dequeue scan failed", {{"err", claimed.error()}});
      return std::nullopt;
    }
    return std::move(*claimed);
  }

  void Execute(Execution& execution) {
    logging::RunGuarded(log_, "queue executor", [&] {
      settlement_.Settle(execution, Process(pool_, log_, hooks_, active_, execution));
    });
    active_.End(execution);
    Poke();
    AfterJob(execution);
    if (active_.Count() == 0) os::ReleaseFreeMemory();
  }

  void AfterJob(const Execution& execution) const {
    if (!hooks_.AfterJob || execution.TaskID == 0) return;
    if (const auto crash = os::CatchCrash([&] { hooks_.AfterJob(ctx_, execution.TaskID); })) {
      log_.Error("After-job work panicked", {{"job", execution.Job.ID},
                                             {"task_id", execution.TaskID},
                                             {"panic", crash->What},
                                             {"stack", crash->Stack}});
    }
  }

  void HeartbeatLoop() const {
    while (Sleep(ctx_, kHeartbeatInterval)) {
      logging::RunGuarded(log_, "queue heartbeat", [this] { Heartbeat(); });
    }
  }

  void Heartbeat() const {
    const std::vector<int64_t> jobs = active_.JobIDs();
    if (jobs.empty()) return;
    if (const Status renewed = claims_.Heartbeat(ctx_, jobs); !renewed) {
      log_.Debug("heartbeat update failed", {{"err", renewed.error()}});
    }
    const std::vector<int64_t> tasks = active_.TaskIDs();
    if (hooks_.ExtendTaskLocks && !tasks.empty()) hooks_.ExtendTaskLocks(ctx_, tasks);
  }

  void ListenLoop() {
    while (!ctx_.Done()) {
      if (!ListenOnce() && !Sleep(ctx_, kListenRetry)) return;
    }
  }

  // Succeeds when a connection that was listening is lost. A notification is answered by a poll on its own
  // connection, in this thread: the server process behind it has just woken to deliver it, where one of the
  // pool's may have been idle long enough to take a while to wake, and so would the poll loop. Those that
  // came during the poll lead to one more.
  Status ListenOnce() {
    db::Conn conn = TRY(db::Conn::Connect(ctx_, pool_.Config()));
    TRY(conn.Listen(ctx_, kChannel));
    Poke();  // For the jobs that came while nobody listened.
    while (conn.WaitForNotification(ctx_)) {
      do {
        Poll(conn);
      } while (!conn.TakeNotifications().empty());
    }
    return {};
  }

  db::Pool& pool_;
  const logging::Logger& log_;
  const Options& options_;
  const Hooks& hooks_;
  const CancelScope ctx_;
  const Claims claims_{pool_};
  const Settlement settlement_{claims_, log_, hooks_};
  Executions active_{log_};
  Channel<std::monostate> wake_{1};
  struct DueTimer {
    Instant Due;
    std::optional<Clock::Timer> Armed;
  };
  Guarded<DueTimer> due_timer_;  // After `wake_`, which it pokes, so that it is withdrawn first.
  PollTurn turn_;
  bool was_paused_ = false;  // Of the poll that holds the turn.

  ThreadGroup executors_;
  ThreadGroup helpers_;
  std::jthread poller_;
  std::jthread listener_;
};

Consumer::Consumer(db::Pool& pool, logging::Logger log, Options options, Hooks hooks)
    : pool_(pool), log_(std::move(log)), options_(WithDefaults(options)), hooks_(std::move(hooks)) {}

Consumer::~Consumer() { Stop(); }

void Consumer::Start(const Context& ctx) {
  session_ = std::make_unique<Session>(*this, ctx);
  session_->Start();
}

void Consumer::Stop() {
  if (session_) session_->Stop();
}

bool Consumer::CancelTask(int64_t task_id) { return session_ && session_->CancelTask(task_id); }

size_t Consumer::ActiveCount() const { return session_ ? session_->ActiveCount() : 0; }

}  // namespace qv::queue
