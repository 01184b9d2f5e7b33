#include "desktop/supervisor/children.h"

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "base/guarded.h"
#include "base/path.h"
#include "base/text.h"
#include "desktop/frame/log.h"
#include "os/crash.h"
#include "os/fs.h"
#include "os/process.h"

namespace qv::supervisor {
namespace {

constexpr Duration kAfterKill = std::chrono::seconds(5);

void PrepareLogFolder(const std::string& log) {
  if (log.empty()) return;
  os::MkdirAll(path::Dir(log)).Ignore();
}

Result<std::optional<std::vector<std::string>>> EnvEntries(const std::optional<proc::Env>& env) {
  if (!env) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(TRY(env->Entries()));
}

// Waits for the child's end, writes it once and tells the supervisor.
void WatchChild(std::unique_ptr<os::LoggedChild> child,
                const std::shared_ptr<Guarded<os::LoggedChild*>>& holder,
                const std::shared_ptr<ChildWatch>& watch, const std::shared_ptr<CommandQueue>& queue,
                ChildKind kind, uint64_t generation) {
  const std::optional<int> code = child->Wait();
  *holder->Lock() = nullptr;
  child.reset();
  {
    auto state = watch->ExitState.Lock();
    *state = code ? std::optional<int32_t>(*code) : std::nullopt;
  }
  watch->Exited.notify_all();
  if (queue) queue->TrySend(ChildExited{.Kind = kind, .Generation = generation, .Code = code});
}

Duration StopGrace(const SupervisorSettings& settings, ChildKind kind) {
  switch (kind) {
    case ChildKind::kDb:
      return settings.DbStopGrace;
    case ChildKind::kWorker:
      return settings.WorkerStopGrace;
    case ChildKind::kWeb:
      return settings.WebStopGrace;
  }
  return settings.WebStopGrace;
}

// True once the child's end is written, false when the limit or the context ran out first.
bool AwaitExit(const Context& ctx, ChildWatch& watch, Duration limit) {
  const CancelScope bounded = ctx.WithTimeout(limit);
  auto state = watch.ExitState.Lock();
  return bounded.Await(watch.Exited, state, [&] { return state->has_value(); }).has_value();
}

bool HasExited(ChildWatch& watch) { return watch.ExitState.Lock()->has_value(); }

// The guarded jobs, by tag and name, whose last run threw.
Guarded<std::set<std::string>>& FailingJobs() {
  static auto* const failing = new Guarded<std::set<std::string>>;  // Jobs may run during the exit.
  return *failing;
}

}  // namespace

std::optional<std::string> ContainJob(std::string_view job, const std::function<void()>& work) {
  return ContainJobOf("Supervisor", "supervisor", job, work);
}

std::optional<std::string> ContainJobOf(std::string_view tag, std::string_view module, std::string_view job,
                                        const std::function<void()>& work) {
  const std::string name = fmt::format("[{}] {}", tag, job);
  const std::optional<os::Crash> crash = os::CatchCrash(work);
  if (!crash) {
    FailingJobs().Lock()->erase(name);
    return std::nullopt;
  }
  // A job that keeps throwing, such as a probe every 500 ms, would push the rest out of the capped log with
  // its stack: the stack comes with the first failure in a row, the later ones are one line each.
  const bool again = !FailingJobs().Lock()->insert(name).second;
  std::string message = fmt::format("{} failed: {}", name, crash->What);
  if (again) {
    message += " (again; stack not repeated)";
  } else if (!crash->Stack.empty()) {
    message += '\n';
    message += crash->Stack;
  }
  frame::Error(frame::Target(module), message);
  return crash->What;
}

void RecordLiveChildren(SupervisorRecord& record) {
  if (!record.Host) return;
  ContainJob("Recording the children", [&] { record.Host->RecordChildren(LivePids(record.Children)); });
}

Status StartChild(SupervisorRecord& record, const process::ShellCommand& command, ChildKind kind) {
  const auto cannot_start = [kind](const Error& error) {
    return Error(fmt::format("cannot start the {}: {}", KindText(kind), error.Message()));
  };
  Result<std::optional<std::vector<std::string>>> env = EnvEntries(command.Env);
  if (!env) return cannot_start(env.error());
  os::Command spawn{.Argv = command.Argv,
                    .WorkDir = command.WorkDir,
                    .Env = std::move(*env),
                    .EndsWithParent = true,
                    .EndsPolitely = true};
  PrepareLogFolder(command.OutputLog);
  Result<std::unique_ptr<os::LoggedChild>> started =
      os::LoggedChild::Start(spawn, command.OutputLog, command.OutputLog);
  if (!started) return cannot_start(started.error());
  std::unique_ptr<os::LoggedChild> child = std::move(*started);
  if (const std::string problem = child->JobProblem(); !problem.empty()) {
    frame::Warn(frame::Target("supervisor"), fmt::format("[Supervisor] Job Object unavailable: {}", problem));
  }
  const auto pid = static_cast<uint32_t>(child->ID());
  const uint64_t generation = ++record.StartCounter;

  auto watch = std::make_shared<ChildWatch>();
  os::LoggedChild* raw = child.get();
  // The switch holds the child only as long as its wait does; a fired switch after the exit does nothing.
  auto holder = std::make_shared<Guarded<os::LoggedChild*>>(raw);
  watch->KillSwitch = [holder] {
    auto child = holder->Lock();
    if (*child) (*child)->Kill();
  };
  std::thread([child = std::move(child), watch, holder, queue = record.Handles.Queue, kind,
               generation]() mutable {
    WatchChild(std::move(child), holder, watch, queue, kind, generation);
  }).detach();
  record.Children[kind] = Spawned{.Watch = watch, .Generation = generation, .Pid = pid};
  RecordLiveChildren(record);
  frame::Info(frame::Target("supervisor"), fmt::format("[Supervisor] Started the {} (pid {}, generation {})",
                                                       KindText(kind), pid, generation));
  return {};
}

void StopChild(const Context& ctx, SupervisorRecord& record, ChildKind kind) {
  const auto found = record.Children.find(kind);
  if (found == record.Children.end()) return;
  ChildEntry entry = std::move(found->second);
  record.Children.erase(found);
  // A stop that fails is only a stop not asked for: the grace and the kill still follow.
  if (std::holds_alternative<External>(entry)) {
    if (record.Host) {
      ContainJob(fmt::format("Stopping the {} that the shell does not run", KindText(kind)),
                 [&] { record.Host->StopForeign(ctx, kind); });
    }
    RecordLiveChildren(record);
    return;
  }
  const Spawned& spawned = std::get<Spawned>(entry);
  ChildWatch& watch = *spawned.Watch;
  if (!HasExited(watch) && record.Host) {
    ContainJob(fmt::format("Stopping the {}", KindText(kind)),
               [&] { record.Host->StopProcess(ctx, kind, spawned.Pid); });
  }
  const Duration grace = StopGrace(record.Settings, kind);
  if (!AwaitExit(ctx, watch, grace)) {
    frame::Warn(frame::Target("supervisor"),
                fmt::format("[Supervisor] The {} ignored the stop for {}s; killing its tree", KindText(kind),
                            std::chrono::duration_cast<std::chrono::seconds>(grace).count()));
    if (watch.KillSwitch) watch.KillSwitch();
    AwaitExit(ctx, watch, kAfterKill);
  }
  RecordLiveChildren(record);
}

}  // namespace qv::supervisor
