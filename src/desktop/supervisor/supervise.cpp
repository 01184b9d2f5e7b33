/*
 * Runs the supervisor's loop: one thread takes commands from the queue and finishes each before
 * the next, so the record needs no lock of its own. A boot decides the mode, then brings up
 * database, worker and web in turn, with the schema step after the database. Exits, silent
 * services and failed starts can lead to a restart of the worker alone or of worker and web
 * together, queued again after a growing delay. Sequence numbers in those delayed commands let a
 * newer boot or a stop make them void.
 */
#include "desktop/supervisor/supervise.h"

#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "desktop/frame/log.h"
#include "desktop/supervisor/children.h"

namespace qv::supervisor {
namespace {

constexpr ChildKind kBootOrder[] = {ChildKind::kDb, ChildKind::kWorker, ChildKind::kWeb};

std::string Log() { return frame::Target("supervisor"); }

bool Exiting(const SupervisorRecord& record) {
  return record.Handles.ExitFlag && record.Handles.ExitFlag->load();
}

// HandleStop sets Stopping on the same thread that runs the boot, so in the middle of a boot only
// the exit flag can turn this true; a queued Stop waits until the handler returns.
bool Halted(const SupervisorRecord& record) { return record.Stopping || Exiting(record); }

ServiceState LiveState(const SupervisorRecord& record) { return record.Handles.LiveStatus->Lock()->State; }

// Exits, ticks and worker restarts are acted on only while the services run. During kStarting the
// boot watches its own children, and in the attached, crashed and refused states nothing is
// restarted from here.
bool ActsOnFailures(const SupervisorRecord& record) {
  return !Halted(record) && LiveState(record) == ServiceState::kRunning;
}

// "Some(1)", or "None" for an end without an exit code.
std::string CodeText(const std::optional<int32_t>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// Differs from KindText only for the database, "db-starting" against "db". The boot shows it as
// the step in progress and GiveUpRestarts as the step that failed.
std::string_view PhaseText(ChildKind kind) {
  switch (kind) {
    case ChildKind::kDb:
      return "db-starting";
    case ChildKind::kWorker:
      return "worker";
    case ChildKind::kWeb:
      return "web";
  }
  return "web";
}

Duration ReadyTimeout(const SupervisorSettings& settings, ChildKind kind) {
  switch (kind) {
    case ChildKind::kDb:
      return settings.DbReadyTimeout;
    case ChildKind::kWorker:
      return settings.WorkerReadyTimeout;
    case ChildKind::kWeb:
      return settings.WebReadyTimeout;
  }
  return settings.WebReadyTimeout;
}

// Queues the command after the delay without holding up the supervisor's thread. The detached
// thread owns what it uses, the queue included, so it may outlive the caller. Nothing recalls it;
// a command that comes too late is dropped by its sequence number.
void SendLater(const Context& ctx, const std::shared_ptr<CommandQueue>& queue, Duration delay,
               SupervisorCommand command) {
  std::thread([ctx = ctx.Detached(), queue, delay, command = std::move(command)]() mutable {
    // A zero delay sends whatever the sleep answers; with a longer one, a sleep cut short sends
    // nothing.
    if (Sleep(ctx, delay) || delay <= Duration::zero()) queue->TrySend(std::move(command));
  }).detach();
}

// Runs the operation on a thread of the handles' jobs while the exit flag is looked at every poll interval.
// Nothing when the flag was set first; the context the operation was given then ends, and what it leaves
// running finishes on that thread, which the exit joins. An operation that throws answers what `thrown`
// makes of the exception's text.
template <class T>
std::optional<T> RaceExitWatch(const Context& ctx, const SupervisorRecord& record, std::string_view job,
                               std::function<T(const Context&)> operation,
                               std::function<T(const std::string&)> thrown) {
  // An exit that has begun starts nothing more that it would have to wait for.
  if (Exiting(record)) return std::nullopt;
  const CancelScope abandoned = ctx.Detached().WithCancel();
  // Shared with the job, which can still write its answer after this call has returned.
  struct Slot {
    std::mutex Mutex;
    std::condition_variable_any Ready;
    std::optional<T> Value;
  };
  auto slot = std::make_shared<Slot>();
  record.Handles.Jobs->Spawn([slot, operation = std::move(operation), thrown = std::move(thrown),
                              name = std::string(job), job = Context(abandoned)] {
    std::optional<T> answer;
    // Either the operation sets the answer or, when it throws, `thrown` does, so there is a value
    // to move out below.
    if (const std::optional<std::string> failure = ContainJob(name, [&] { answer = operation(job); })) {
      answer = thrown(*failure);
    }
    T value = std::move(*answer);
    {
      std::lock_guard lock(slot->Mutex);
      slot->Value = std::move(value);
    }
    slot->Ready.notify_all();
  });
  while (!Exiting(record)) {
    std::unique_lock lock(slot->Mutex);
    // The wait is cut into poll intervals, 500 ms by default, because the exit flag does not
    // signal this condition variable. Running out of time is the normal case, so the result is
    // ignored and the slot looked at instead.
    const CancelScope poll = ctx.WithTimeout(record.Settings.ReadyPollInterval);
    poll.Await(slot->Ready, lock, [&] { return slot->Value.has_value(); }).Ignore();
    if (slot->Value) return std::move(slot->Value);
    if (ctx.Done()) return std::nullopt;
  }
  return std::nullopt;
}

// Whether the kind answers. A probe that throws is one that got no answer: the readiness wait and the health
// check then go on as for any silent service, and the shell with them.
bool Answers(const Context& ctx, ServiceHost& host, ChildKind kind) {
  bool answered = false;
  ContainJob(fmt::format("Probing the {}", KindText(kind)), [&] { answered = host.Probe(ctx, kind); });
  return answered;
}

// Whether the dashboard asked for the worker. A look that throws finds no request, so the worker's exit
// restarts the pair.
bool HandoverRequested(const SupervisorRecord& record) {
  bool requested = false;
  ContainJob("Looking for the worker's handover", [&] { requested = record.Host->HandoverRequested(); });
  return requested;
}

// Shows the signed-in dashboard. A sign-in that throws leaves the window as it was.
void SignIn(const SupervisorRecord& record) {
  ContainJob("Signing the window in", [&] { record.Host->DashboardLoginUrl(); });
}

// A StatusChange cannot carry the log tail, so it is cleared directly, before UpdateStatus copies
// and publishes the record. The empty inner optional clears an earlier failure's message; the
// phase stays until a later step sets it.
void StatusStarting(SupervisorRecord& record) {
  record.Handles.LiveStatus->Lock()->LogTail.clear();
  UpdateStatus(record, {.State = ServiceState::kStarting, .Message = std::optional<std::string>()});
}

void StatusAttached(SupervisorRecord& record) {
  UpdateStatus(record, {.State = ServiceState::kAttached, .Phase = std::optional<std::string>()});
}

// The command of the kind started, or an external entry when the supervisor does not run it.
Status StartKind(SupervisorRecord& record, ChildKind kind) {
  Result<std::optional<process::ShellCommand>> command = std::optional<process::ShellCommand>();
  // A command that throws is a start that failed, as one that the host refuses.
  if (const std::optional<std::string> failure =
          ContainJob(fmt::format("Making the {}'s command", KindText(kind)),
                     [&] { command = record.Host->ChildCommand(kind); })) {
    return Error(fmt::format("cannot start the {}: {}", KindText(kind), *failure));
  }
  // The host's error is passed on whole, since its detail may be the PortInUse that the callers
  // look for. A thrown failure, above, carries only text.
  if (!command) return command.error();
  if (!*command) {
    // The boot loop starts only kinds without an entry, so this one now counts as started.
    record.Children.insert_or_assign(kind, External{});
    return {};
  }
  return StartChild(record, **command, kind);
}

// Nothing once the kind answers, else why it did not.
std::optional<std::string> AwaitReady(const Context& ctx, SupervisorRecord& record, ChildKind kind) {
  const Duration timeout = ReadyTimeout(record.Settings, kind);
  // Each round probes before it looks at the deadline, so even a zero timeout gives the kind one
  // chance. By default a worker is probed every 500 ms and given up after 90 s.
  const Instant deadline = ctx.Steady() + timeout;
  while (true) {
    if (Halted(record)) return "stopping";
    if (Answers(ctx, *record.Host, kind)) return std::nullopt;
    if (const auto found = record.Children.find(kind); found != record.Children.end()) {
      if (const auto* spawned = std::get_if<Spawned>(&found->second)) {
        // The outer optional tells whether the child ended, the inner one whether it left a code.
        // The entry is erased here, so a ChildExited for the same child later finds nothing to act
        // on.
        if (const std::optional<std::optional<int32_t>> exit = spawned->Watch->ExitState.Copy()) {
          record.Children.erase(found);
          return fmt::format("the {} exited during startup (code {})", KindText(kind), CodeText(*exit));
        }
      }
    }
    if (ctx.Steady() >= deadline) {
      return fmt::format("the {} did not answer within {}s", KindText(kind),
                         std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    }
    if (!Sleep(ctx, record.Settings.ReadyPollInterval)) return "stopping";
  }
}

// Applies the schema. False when the boot ends here.
bool SchemaStep(const Context& ctx, SupervisorRecord& record) {
  // The lambdas below hold the host by shared pointer and never the record, because an abandoned
  // step can outlive this call.
  std::shared_ptr<ServiceHost> host = record.Host;
  if (record.DbUnavailable) {
    frame::Warn(Log(), "[Supervisor] Skipping the schema step: the database is unavailable");
    // The schema step makes the token too; the dashboard cannot start without one.
    const std::optional<bool> made = RaceExitWatch<bool>(
        ctx, record, "Looking for the token",
        [host, job = ctx.Detached()](const Context&) {
          host->EnsureApiToken(job);
          return true;
        },
        // The dashboard then starts without one, as when the secrets store has none to give.
        [](const std::string&) { return false; });
    // Tests whether the job answered at all. An answer of false, which stands for a failure, still
    // lets the boot go on.
    if (!made) {
      frame::Info(Log(), "[Supervisor] Stop requested while looking for the token; boot abandoned");
      return false;
    }
    return true;
  }
  UpdateStatus(record, {.Phase = std::optional<std::string>("migrating")});
  const std::optional<DbStepOutcome> outcome = RaceExitWatch<DbStepOutcome>(
      ctx, record, "The schema step",
      // The schema step is not interrupted by a stop; its answer is dropped.
      [host, job = ctx.Detached()](const Context&) { return host->PrepareDatabase(job); },
      [](const std::string& failure) -> DbStepOutcome { return StepFailed{.Error = failure}; });
  if (!outcome) {
    frame::Info(Log(), "[Supervisor] Stop requested during the schema step; boot abandoned");
    return false;
  }
  if (std::holds_alternative<Proceed>(*outcome)) {
    record.DegradedNotes.erase("schema");
  } else if (const auto* failed = std::get_if<StepFailed>(&*outcome)) {
    frame::Warn(Log(), fmt::format("[Supervisor] The schema step failed, starting the worker anyway: {}",
                                   failed->Error));
    record.DegradedNotes.insert_or_assign(
        "schema",
        fmt::format("The database schema was not applied ({}); the worker retries it when it starts.",
                    failed->Error));
  } else {
    // A refusal ends the boot for good: the database stops too, and no reboot is scheduled.
    const std::string message = std::get<Refuse>(*outcome).Message;
    for (const ChildKind kind : {ChildKind::kWeb, ChildKind::kWorker, ChildKind::kDb})
      StopChild(ctx, record, kind);
    UpdateStatus(record, {.State = ServiceState::kRefused,
                          .Phase = std::optional<std::string>(),
                          .Message = std::optional<std::string>(message)});
    return false;
  }
  return true;
}

// Restarts web and worker together. A database that still runs keeps its entry, so the next boot
// only waits for its answer. FailedKind is set first because ScheduleReboot may give up at once,
// and GiveUpRestarts reads it for the phase and the log tail.
void RestartPair(const Context& ctx, SupervisorRecord& record, ChildKind failed, const std::string& reason) {
  record.FailedKind = failed;
  record.RunningSince.reset();
  StopChild(ctx, record, ChildKind::kWeb);
  StopChild(ctx, record, ChildKind::kWorker);
  ScheduleReboot(ctx, record, reason);
}

// Whether the start failed because another program holds the kind's port.
bool PortInUseFailure(const Error& failure) { return failure.As<PortInUse>() != nullptr; }

// Ends the start at a port that another program holds, where the window names it with Retry: the services
// would otherwise run beside that program, and its answers would be taken for theirs. Everything stops, so
// that Retry begins again from the decision.
void EndAtHeldPort(const Context& ctx, SupervisorRecord& record, ChildKind kind, const std::string& reason) {
  frame::Warn(Log(), fmt::format("[Supervisor] Not starting the services: {}", reason));
  for (const ChildKind running : {ChildKind::kWeb, ChildKind::kWorker, ChildKind::kDb})
    StopChild(ctx, record, running);
  record.RunningSince.reset();
  record.FailedKind = kind;
  // Called directly and not through ScheduleReboot, so no automatic retry follows and the restart
  // count stays as it was.
  GiveUpRestarts(record, reason);
}

// Without Reset the counts, the notes and Stopping stay as they are, so a boot after a stop has to
// carry Reset; otherwise BootSequence returns at once.
void HandleBoot(const Context& ctx, SupervisorRecord& record, const Boot& boot) {
  if (boot.Reset) {
    record.RestartCount = 0;
    record.WorkerAttempts = 0;
    // A reset while the shell's own dashboard runs must not find that dashboard answering and attach to it:
    // the decision stands as long as that dashboard is ours.
    const auto web = record.Children.find(ChildKind::kWeb);
    record.Prepared = web != record.Children.end() && std::holds_alternative<Spawned>(web->second);
    record.Stopping = false;
    record.DbUnavailable = false;
    record.DegradedNotes.clear();
  }
  BootSequence(ctx, record);
}

// The command is dropped when WorkerSeq has moved on, when the services no longer run, or when the
// worker already has an entry, so that no second worker is started beside the first. Nothing waits
// for the new worker here: WorkerUnavailable stays set until a tick finds it answering.
void HandleRestartWorker(const Context& ctx, SupervisorRecord& record, const RestartWorker& restart) {
  if (restart.Sequence != record.WorkerSeq || !ActsOnFailures(record) ||
      record.Children.contains(ChildKind::kWorker)) {
    return;
  }
  frame::Info(Log(), fmt::format("[Supervisor] Starting the worker again (try {})", record.WorkerAttempts));
  ContainJob("Freeing the worker's port", [&] { record.Host->FreeWorkerPort(ctx); });
  if (Status started = StartKind(record, ChildKind::kWorker); !started) {
    if (PortInUseFailure(started.error())) {
      EndAtHeldPort(ctx, record, ChildKind::kWorker, started.error().Message());
      return;
    }
    RestartPolicy(ctx, record, started.error().Message());
  }
}

// Raising both sequence numbers voids the delayed Reboot and RestartWorker commands still to come.
// The children stop in the reverse of kBootOrder, the database last, and the reply is sent only
// after that.
void HandleStop(const Context& ctx, SupervisorRecord& record, const Stop& stop) {
  record.Stopping = true;
  ++record.BootSeq;
  ++record.WorkerSeq;
  for (const ChildKind kind : {ChildKind::kWeb, ChildKind::kWorker, ChildKind::kDb})
    StopChild(ctx, record, kind);
  record.RunningSince.reset();
  UpdateStatus(record, {.State = ServiceState::kStopped, .Phase = std::optional<std::string>()});
  if (stop.Reply) stop.Reply->TrySend(true);
}

// The generation tells this child from a later one of its kind: an exit of generation 3 is ignored
// once generation 4 holds the entry. A matching entry is erased even when no restart follows, so
// that the next boot starts the kind anew.
void HandleChildExited(const Context& ctx, SupervisorRecord& record, const ChildExited& exited) {
  const auto found = record.Children.find(exited.Kind);
  const auto* spawned = found == record.Children.end() ? nullptr : std::get_if<Spawned>(&found->second);
  if (!spawned || spawned->Generation != exited.Generation) {
    frame::Info(Log(), fmt::format("[Supervisor] Ignoring the exit of a superseded {} (generation {})",
                                   KindText(exited.Kind), exited.Generation));
    return;
  }
  record.Children.erase(found);
  const std::string code = CodeText(exited.Code);
  // A worker already marked unavailable is restarted alone while the dashboard runs on. The exit
  // of one that had been ready restarts the pair, unless the dashboard asked for the handover.
  if (exited.Kind == ChildKind::kWorker && record.WorkerUnavailable) {
    frame::Warn(Log(),
                fmt::format("[Supervisor] The worker exited (code {}) while unavailable; the dashboard "
                            "runs without it",
                            code));
    RecordLiveChildren(record);
    if (!ActsOnFailures(record)) return;
    RestartPolicy(ctx, record, fmt::format("it exited (code {})", code));
    return;
  }
  if (!ActsOnFailures(record)) return;
  if (exited.Kind == ChildKind::kWorker && HandoverRequested(record)) {
    frame::Info(Log(), fmt::format("[Supervisor] The worker exited (code {}) on the dashboard's request; "
                                   "handing it over",
                                   code));
    // With this entry a tick counts the worker as healthy whether it answers or not, and
    // HandleRestartWorker starts none beside it.
    record.Children.insert_or_assign(ChildKind::kWorker, External{});
    RecordLiveChildren(record);
    return;
  }
  frame::Warn(Log(), fmt::format("[Supervisor] The {} exited (code {}); restarting the pair",
                                 KindText(exited.Kind), code));
  RestartPair(ctx, record, exited.Kind, fmt::format("the {} exited (code {})", KindText(exited.Kind), code));
}

// Notes what the host finds wrong beneath the services, and drops what holds again.
void NoteConditions(const Context& ctx, SupervisorRecord& record) {
  std::map<std::string, std::string> found;
  // After a failed check the notes stay as they were; going on with the empty map would drop them
  // all as if the conditions held again.
  if (ContainJob("Checking the disk and the database",
                 [&] { found = record.Host->Conditions(ctx, !record.DbUnavailable); }))
    return;
  bool changed = false;
  for (const std::string& key : record.ConditionKeys) {
    if (!found.contains(key)) {
      frame::Info(Log(), fmt::format("[Supervisor] Holds again: {}", key));
      // A reset boot clears the notes but not these keys, so the note may be gone already; then
      // there is no change to publish.
      changed |= record.DegradedNotes.erase(key) != 0;
    }
  }
  record.ConditionKeys.clear();
  for (auto& [key, text] : found) {
    record.ConditionKeys.insert(key);
    const auto noted = record.DegradedNotes.find(key);
    // An unchanged text is logged once and not at every tick: a full disk noted over ten ticks in
    // the same words gives one warning.
    if (noted != record.DegradedNotes.end() && noted->second == text) continue;
    frame::Warn(Log(), fmt::format("[Supervisor] {}", text));
    record.DegradedNotes.insert_or_assign(key, std::move(text));
    changed = true;
  }
  if (changed) UpdateStatus(record, {});
}

void HandleTick(const Context& ctx, SupervisorRecord& record) {
  if (!ActsOnFailures(record)) return;
  NoteConditions(ctx, record);
  std::shared_ptr<ServiceHost> host = record.Host;
  // The probes run side by side, so a slow worker does not hold up the web's probe. The references
  // captured here stay valid because get() below waits for the thread.
  std::future<bool> worker =
      std::async(std::launch::async, [&] { return Answers(ctx, *host, ChildKind::kWorker); });
  const bool web_answered = Answers(ctx, *host, ChildKind::kWeb);
  // Without a worker of the supervisor's, or the dashboard's after a handover, what answers on the worker's
  // port is another process.
  const bool worker_answered = worker.get() && record.Children.contains(ChildKind::kWorker);

  bool worker_healthy = true;
  if (worker_answered) {
    if (record.WorkerUnavailable) {
      frame::Info(Log(), "[Supervisor] The worker answers now");
      record.WorkerUnavailable = false;
      record.WorkerAttempts = 0;
      record.DegradedNotes.erase("worker");
      UpdateStatus(record, {});
    }
  } else {
    const auto entry = record.Children.find(ChildKind::kWorker);
    const bool external = entry != record.Children.end() && std::holds_alternative<External>(entry->second);
    // A worker known to be offline is RestartPolicy's concern, and one handed over is the
    // dashboard's; neither may bring the pair down.
    worker_healthy = record.WorkerUnavailable || external;
  }
  if (worker_healthy && web_answered) {
    record.HealthFailures = 0;
    // Once the services have run for the stable period, 120 s by default, earlier restarts no
    // longer count towards the limit.
    if (record.RunningSince && ctx.Steady() - *record.RunningSince >= record.Settings.StablePeriod &&
        record.RestartCount != 0) {
      record.RestartCount = 0;
      UpdateStatus(record, {});
    }
    return;
  }
  // Only failures in a row count, since a good tick resets the number. With a limit of 3, two bad
  // ticks do nothing and the third restarts the pair. When both services are silent, the worker is
  // the one named.
  if (++record.HealthFailures < record.Settings.HealthFailureLimit) return;
  record.HealthFailures = 0;
  RestartPair(ctx, record, worker_healthy ? ChildKind::kWeb : ChildKind::kWorker,
              fmt::format("the {} stopped answering", worker_healthy ? "web" : "worker"));
}

}  // namespace

// Doubles the delay with each attempt up to the cap. With a base of 2 s and a cap of 60 s,
// attempts 1 to 6 give 2, 4, 8, 16, 32 and 60 s, the last cut down from 64.
Duration BackoffDelay(const SupervisorSettings& settings, uint32_t attempt) {
  if (attempt == 0) return Duration::zero();
  // The shift is used only up to attempt 32, where it is 31, so it stays within the 64 bits
  // however large the attempt number grows.
  const uint64_t factor = attempt <= 32 ? uint64_t{1} << (attempt - 1) : uint64_t{4294967295};
  const auto base = static_cast<uint64_t>(settings.BackoffBase.count());
  // The division finds an overflow before the product is made. A zero base is kept out of it and
  // gives no delay.
  if (base != 0 && factor > static_cast<uint64_t>(std::numeric_limits<Duration::rep>::max()) / base) {
    return settings.BackoffCap;
  }
  return std::min(Duration(static_cast<Duration::rep>(base * factor)), settings.BackoffCap);
}

// Restarts the worker alone, with a count and a sequence of its own, so its failures do not use up
// the pair's restarts. With a limit of 5, the sixth call only leaves the offline note. A reset
// boot, or a tick that finds the unavailable worker answering, sets the count back to zero.
void RestartPolicy(const Context& ctx, SupervisorRecord& record, const std::string& reason) {
  ++record.WorkerAttempts;
  const uint32_t limit = record.Settings.RestartLimit;
  if (record.WorkerAttempts > limit) {
    frame::Error(
        Log(), fmt::format("[Supervisor] The worker keeps exiting; stopped restarting it after {} tries: {}",
                           limit, reason));
    record.DegradedNotes.insert_or_assign(
        "worker", fmt::format("The worker is offline ({}) and was not restarted after {} tries \u2014 see "
                              "worker.log, then restart Quorvantelisk.",
                              reason, limit));
    UpdateStatus(record, {});
    return;
  }
  record.DegradedNotes.insert_or_assign(
      "worker",
      fmt::format("The worker is offline ({}); restarting it \u2014 tasks do not run until it answers.",
                  reason));
  UpdateStatus(record, {});
  ++record.WorkerSeq;
  SendLater(ctx, record.Handles.Queue, BackoffDelay(record.Settings, record.WorkerAttempts),
            RestartWorker{.Sequence = record.WorkerSeq});
}

void ScheduleReboot(const Context& ctx, SupervisorRecord& record, const std::string& reason) {
  // The external entry left by NoteDbUnavailable would keep the boot loop from starting the
  // database; without it, the next boot tries again.
  if (record.DbUnavailable) {
    record.DbUnavailable = false;
    if (const auto db = record.Children.find(ChildKind::kDb);
        db != record.Children.end() && std::holds_alternative<External>(db->second)) {
      record.Children.erase(db);
    }
  }
  // With a limit of 5, five failures each schedule a reboot and the sixth gives up with the count
  // at 6, so GiveUpRestarts reports one less, the 5 restarts made.
  if (++record.RestartCount > record.Settings.RestartLimit) {
    GiveUpRestarts(record, reason);
    return;
  }
  ++record.BootSeq;
  UpdateStatus(record, {.State = ServiceState::kStarting,
                        .Phase = std::optional<std::string>("restarting"),
                        .Message = std::optional<std::string>(reason)});
  SendLater(ctx, record.Handles.Queue, BackoffDelay(record.Settings, record.RestartCount),
            Reboot{.Sequence = record.BootSeq});
}

void GiveUpRestarts(SupervisorRecord& record, const std::string& reason) {
  frame::Error(Log(),
               fmt::format("[Supervisor] Stopped retrying after {} attempts \u2014 the window offers Retry "
                           "and Open log: {}",
                           record.RestartCount == 0 ? 0 : record.RestartCount - 1, reason));
  std::vector<std::string> tail;
  // A tail that cannot be had leaves the crash without one.
  ContainJob("Collecting the logs' tail", [&] { tail = record.Host->CollectLogTail(record.FailedKind); });
  // Set before UpdateStatus, which copies the live status for publishing; set afterwards, the tail
  // would be missing from the published crash.
  record.Handles.LiveStatus->Lock()->LogTail = std::move(tail);
  // The phase names the step that failed, where one did, so that the window marks it.
  UpdateStatus(record, {.State = ServiceState::kCrashed,
                        .Phase = record.FailedKind ? std::optional<std::string>(PhaseText(*record.FailedKind))
                                                   : std::optional<std::string>(),
                        .Message = std::optional<std::string>(reason)});
}

void BootFailed(const Context& ctx, SupervisorRecord& record, const std::string& reason) {
  // While the shell halts, a wait that was cut short also ends here, and it must not schedule a
  // restart.
  if (Halted(record)) return;
  // Only the dashboard fails a boot.
  record.FailedKind = ChildKind::kWeb;
  frame::Warn(Log(), fmt::format("[Supervisor] Boot failed: {}", reason));
  StopChild(ctx, record, ChildKind::kWeb);
  StopChild(ctx, record, ChildKind::kWorker);
  ScheduleReboot(ctx, record, reason);
}

// Lets the boot go on without a database. A server that started but did not answer is stopped
// first, then the external entry takes its place. DbUnavailable makes BootSequence skip the wait
// and SchemaStep look only for the token.
void NoteDbUnavailable(const Context& ctx, SupervisorRecord& record, const std::string& reason) {
  frame::Warn(Log(),
              fmt::format("[Supervisor] The database is unavailable, starting without it: {}", reason));
  record.DegradedNotes.insert_or_assign(
      "db",
      fmt::format("The database did not start ({}); the dashboard runs without it and it is tried again on "
                  "the next restart.",
                  reason));
  if (const auto db = record.Children.find(ChildKind::kDb);
      db != record.Children.end() && std::holds_alternative<Spawned>(db->second)) {
    StopChild(ctx, record, ChildKind::kDb);
  }
  record.Children.insert_or_assign(ChildKind::kDb, External{});
  record.DbUnavailable = true;
}

// A worker that is merely slow keeps its process and its entry, so a later tick can still find it
// answering and lift the note.
void NoteWorkerUnavailable(SupervisorRecord& record, const std::string& reason) {
  frame::Warn(
      Log(),
      fmt::format("[Supervisor] The worker is unavailable, starting the dashboard without it: {}", reason));
  record.DegradedNotes.insert_or_assign(
      "worker", fmt::format("The worker is offline ({}); tasks do not run until it answers.", reason));
  record.WorkerUnavailable = true;
}

// Brings the services up in order, at the first boot and at each reboot; a kind that still has an
// entry is not started again, only waited for. A database or worker that fails is noted and the
// boot goes on, while a failing web ends it and schedules another.
void BootSequence(const Context& ctx, SupervisorRecord& record) {
  if (Halted(record)) return;
  // Voids the Reboot and RestartWorker commands queued before this boot.
  ++record.BootSeq;
  ++record.WorkerSeq;
  StatusStarting(record);

  if (!record.Prepared) {
    std::shared_ptr<ServiceHost> host = record.Host;
    const std::optional<Result<BootMode>> mode = RaceExitWatch<Result<BootMode>>(
        ctx, record, "The boot decision", [host](const Context& job) { return host->DecideBootMode(job); },
        [](const std::string& failure) -> Result<BootMode> { return Error(failure); });
    if (!mode) {
      frame::Info(Log(), "[Supervisor] Stop requested while preparing; boot abandoned");
      return;
    }
    if (!*mode) {
      // The error's detail may name the kind whose step failed; without one, no phase is marked.
      // Prepared is still false, so the next boot decides again.
      const ChildKind* step = mode->error().As<ChildKind>();
      record.FailedKind = step ? std::optional<ChildKind>(*step) : std::nullopt;
      GiveUpRestarts(record, mode->error().Message());
      return;
    }
    record.Prepared = true;
    if (**mode == BootMode::kAttachToDashboard) {
      StatusAttached(record);
      SignIn(record);
      return;
    }
  }

  for (const ChildKind kind : kBootOrder) {
    if (Halted(record)) return;
    bool skip_wait = false;
    if (!record.Children.contains(kind)) {
      UpdateStatus(record, {.Phase = std::optional<std::string>(PhaseText(kind))});
      if (kind == ChildKind::kWorker) {
        record.WorkerUnavailable = false;
        ContainJob("Freeing the worker's port", [&] { record.Host->FreeWorkerPort(ctx); });
      }
      if (Status started = StartKind(record, kind); !started) {
        const std::string& reason = started.error().Message();
        if (PortInUseFailure(started.error())) {
          EndAtHeldPort(ctx, record, kind, reason);
          return;
        }
        if (kind == ChildKind::kDb) {
          NoteDbUnavailable(ctx, record, reason);
        } else if (kind == ChildKind::kWorker) {
          NoteWorkerUnavailable(record, reason);
          // Nothing was started, so there is nothing to wait for; the end of the boot queues
          // another try.
          skip_wait = true;
        } else {
          BootFailed(ctx, record, reason);
          return;
        }
      }
    }
    if (!skip_wait && !(kind == ChildKind::kDb && record.DbUnavailable)) {
      if (const std::optional<std::string> failure = AwaitReady(ctx, record, kind)) {
        if (kind != ChildKind::kWeb && !Halted(record)) {
          if (kind == ChildKind::kDb) {
            NoteDbUnavailable(ctx, record, *failure);
          } else {
            NoteWorkerUnavailable(record, *failure);
          }
        } else {
          BootFailed(ctx, record, *failure);
          return;
        }
      } else if (kind != ChildKind::kWeb) {
        // A service that answers again is no longer down.
        record.DegradedNotes.erase(std::string(KindText(kind)));
      }
    }
    if (kind == ChildKind::kDb && !SchemaStep(ctx, record)) return;
  }

  record.HealthFailures = 0;
  record.RunningSince = ctx.Steady();
  RecordLiveChildren(record);
  UpdateStatus(record, {.State = ServiceState::kRunning,
                        .Phase = std::optional<std::string>(),
                        .Message = std::optional<std::string>()});
  SignIn(record);
  // Comes after kRunning is set, because HandleRestartWorker drops its command in any other state.
  // A missing entry means that the worker failed to start or exited; a slow one is left to the
  // ticks.
  if (record.WorkerUnavailable && !record.Children.contains(ChildKind::kWorker)) {
    RestartPolicy(ctx, record, "it exited during startup");
  }
}

void HandleCommand(const Context& ctx, SupervisorRecord& record, SupervisorCommand command) {
  std::visit(
      [&](const auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, Boot>) {
          HandleBoot(ctx, record, item);
        } else if constexpr (std::is_same_v<T, Reboot>) {
          // A Reboot with number 4 is dropped once a newer boot or a stop has raised BootSeq to 5.
          if (item.Sequence == record.BootSeq && !record.Stopping) BootSequence(ctx, record);
        } else if constexpr (std::is_same_v<T, RestartWorker>) {
          HandleRestartWorker(ctx, record, item);
        } else if constexpr (std::is_same_v<T, Stop>) {
          HandleStop(ctx, record, item);
        } else if constexpr (std::is_same_v<T, ChildExited>) {
          HandleChildExited(ctx, record, item);
        } else {
          // Tick is what remains; a new kind of command would land here too unless it gets a
          // branch of its own.
          HandleTick(ctx, record);
        }
      },
      command);
}

// Returns when nothing more can be received and leaves the children as they are; stopping them
// takes a Stop command handled before that.
void SuperviseServices(const Context& ctx, SupervisorRecord& record) {
  while (true) {
    Result<SupervisorCommand> command = record.Handles.Queue->Receive(ctx);
    if (!command) return;
    HandleCommand(ctx, record, std::move(*command));
  }
}

std::jthread StartTicker(const Context& ctx, Duration period, std::shared_ptr<CommandQueue> queue) {
  return std::jthread([ctx = ctx.Detached(), period, queue = std::move(queue)](const std::stop_token& stop) {
    const CancelScope ticking = ctx.WithCancel();
    // A stop request cancels the sleep, so joining the thread does not wait out the period.
    // Declared after the scope it cancels, the callback is destroyed before it.
    const std::stop_callback end(stop, [&] { ticking.Cancel(); });
    while (Sleep(ticking, period)) {
      if (!queue->TrySend(Tick{})) return;
    }
  });
}

}  // namespace qv::supervisor
