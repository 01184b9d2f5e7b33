/*
 * Gives each job a loop on its own thread: wait for the entry's next time, run the body, store the
 * outcome and the next time, then start over. The loop ends when the entry's context is cancelled,
 * or after one run if the job has no NextAfter. Calls from other threads reach it through the
 * entry's context, its guarded state and a wake channel with room for one message. The table and
 * the loop's thread share ownership of an entry, so one that has been replaced lives on until its
 * loop returns.
 */
#include "scheduler/job_table.h"

#include <algorithm>
#include <variant>

#include "base/channel.h"
#include "base/text.h"
#include "base/time.h"
#include "os/crash.h"

namespace qv::scheduler {
namespace {

// Sleeps go by the steady clock and fire times by the calendar, which can be set or jump after a suspend.
constexpr Duration kLongestSleep = 5s;

}  // namespace

std::string ISOTime(Time time) { return ReplaceFirst(FormatISOMicro(time), ".000000+", "+"); }

std::optional<std::string> ISOOrNil(std::optional<Time> time) {
  if (!time) return std::nullopt;
  return ISOTime(*time);
}

class JobTable::Entry {
 public:
  Entry(JobTable& table, const Context& ctx, Job job)
      : table_(table),
        job_(std::move(job)),
        log_(table.log_),
        ctx_(ctx.WithCancel()),
        state_({.NextTime = job_.FirstTime}) {}

  const Job& Definition() const { return job_; }

  void Loop() {
    while (AwaitTurn()) {
      Run();
      if (!job_.NextAfter) return;
    }
  }

  void Cancel() const { ctx_.Cancel(); }

  void RunNow() {
    // The time is set before the wake-up is sent; the other way round, the loop could wake, read
    // the old time and go back to sleep. A full channel needs no second message, since the one
    // waiting makes the loop read the time again.
    state_.Lock()->NextTime = ctx_.Now();
    wake_.TrySend({});
  }

  bool StopNow() const {
    auto state = state_.Lock();
    // The pointer leads to a local of Run, which clears it under this same lock before that local
    // goes away.
    if (state->Running) state->Running->Cancel();
    return state->Running != nullptr;
  }

  JobView View() const {
    auto state = state_.Lock();
    return {.Name = job_.Name,
            .Group = job_.Group,
            .Schedule = job_.Schedule,
            .IsRunning = state->Running != nullptr,
            .PrevTime = ISOOrNil(state->PrevTime),
            .NextTime = ISOTime(state->NextTime),
            .Log = state->Log};
  }

 private:
  struct State {
    Time NextTime{};
    std::optional<Time> PrevTime{};
    const CancelScope* Running = nullptr;  // The context of the body, while it runs.
    std::string Log{};
  };

  // Sleeps in slices and works out the wait afresh after each, so a changed clock or a new
  // NextTime is noticed. A job 12 seconds ahead sleeps 5, 5 and 2 seconds. False means the entry
  // was cancelled.
  bool AwaitTurn() {
    while (!ctx_.Done()) {
      const Time next = state_.Lock()->NextTime;
      const Duration wait = next - ctx_.Now();
      if (wait <= 0s) return true;
      wake_.ReceiveFor(ctx_, std::min(wait, kLongestSleep)).Ignore();
    }
    return false;
  }

  void Run() {
    ++table_.running_;
    // A scope for this run alone: StopNow cancels it and leaves the loop alive for the next time.
    const auto run = ctx_.WithCancel();
    auto state = state_.Lock();
    state->Running = &run;
    state->PrevTime = ctx_.Now();
    // Released while the body runs, so that View and StopNow don't wait for it.
    state.unlock();

    const Result<std::string> result = RunContained(run);
    // A stop outranks whatever the body returned. When the whole entry was cancelled, the body's
    // own result is reported.
    std::string outcome = run.Done() && !ctx_.Done() ? "Stopped" : Report(result);

    state.lock();
    state->Running = nullptr;
    state->Log = std::move(outcome);
    // Counted from the end of the run and written over any time that RunNow set meanwhile, which
    // is how a run absorbs requests.
    if (job_.NextAfter) state->NextTime = job_.NextAfter(ctx_.Now());
    state.unlock();
    // The decrement stands first so that it happens for stopped runs too. It is atomic, so of two
    // bodies that end together just one sees zero.
    if (--table_.running_ == 0 && !run.Done() && table_.after_last_run_) table_.after_last_run_();
  }

  Result<std::string> RunContained(const Context& ctx) const {
    Result<std::string> result;
    // A crash leaves `result` unset, so it becomes an error here and the loop carries on: a thrown
    // "boom" ends up in the log as "Error: panic: boom".
    const std::optional<os::Crash> crash = os::CatchCrash([&] { result = job_.Body(ctx); });
    if (!crash) return result;
    log_.Error("scheduled job panicked",
               {{"job", job_.Name}, {"panic", crash->What}, {"stack", crash->Stack}});
    return Errorf("panic: {}", crash->What);
  }

  std::string Report(const Result<std::string>& result) const {
    if (result) return Or(*result, "OK");
    log_.Error("Job failed", {{"job", job_.Name}, {"err", result.error()}});
    return "Error: " + result.error().Message();
  }

  JobTable& table_;  // Joins this entry's loop before it ends.
  const Job job_;
  const logging::Logger log_;
  const CancelScope ctx_;
  Guarded<State> state_;
  Channel<std::monostate> wake_{1};
};

void JobTable::ReplaceGroup(const Context& ctx, std::string_view group, std::vector<Job> jobs) {
  // Held to the end, so no reader sees the group half replaced. A cancelled body may still be
  // finishing when a new job of the same name starts.
  auto entries = entries_.Lock();
  const auto in_group = [&](const auto& entry) { return entry->Definition().Group == group; };
  for (const auto& entry : *entries) {
    if (in_group(entry)) entry->Cancel();
  }
  std::erase_if(*entries, in_group);
  for (Job& job : jobs) {
    const auto entry = entries->emplace_back(std::make_shared<Entry>(*this, ctx, std::move(job)));
    logging::Go(loops_, log_, entry->Definition().Name, [entry] { entry->Loop(); });
  }
}

void JobTable::Clear() {
  // Works on a copy so that the lock is free during the join; a body that calls back into the
  // table can then still finish.
  for (const auto& entry : entries_.Copy()) entry->Cancel();
  loops_.Join();
  entries_.Lock()->clear();
}

std::vector<JobView> JobTable::Views() const {
  std::vector<JobView> views;
  for (const auto& entry : entries_.Copy()) views.push_back(entry->View());
  return views;
}

bool JobTable::RunNow(std::string_view name) {
  const std::shared_ptr<Entry> entry = Find(name);
  if (entry) entry->RunNow();
  return entry != nullptr;
}

bool JobTable::StopNow(std::string_view name) {
  const std::shared_ptr<Entry> entry = Find(name);
  return entry && entry->StopNow();
}

std::shared_ptr<JobTable::Entry> JobTable::Find(std::string_view name) const {
  auto entries = entries_.Lock();
  const auto found =
      std::ranges::find_if(*entries, [&](const auto& each) { return each->Definition().Name == name; });
  // With duplicate names the first in table order wins. The shared pointer keeps the entry alive
  // after the lock is released.
  return found == entries->end() ? nullptr : *found;
}

}  // namespace qv::scheduler
