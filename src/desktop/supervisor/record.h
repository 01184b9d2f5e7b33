#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/thread_group.h"
#include "desktop/process/run.h"
#include "desktop/supervisor/plan.h"
#include "desktop/supervisor/status.h"

// What the supervisor and every operation it calls share: its commands, its children, its record and the
// host through which it reaches the rest of the shell.
namespace qv::supervisor {

struct Boot {
  bool Reset = false;
};
// A pair restart's boot, dropped when its sequence is no longer the current one.
struct Reboot {
  uint64_t Sequence = 0;
};
struct RestartWorker {
  uint64_t Sequence = 0;
};
// Stops web, worker and db; the reply is signalled once they are down.
struct Stop {
  std::shared_ptr<Channel<bool>> Reply;
};
struct ChildExited {
  ChildKind Kind = ChildKind::kDb;
  uint64_t Generation = 0;
  // Absent when a signal ended the child or its end could not be read.
  std::optional<int32_t> Code;
};
struct Tick {};

using SupervisorCommand = std::variant<Boot, Reboot, RestartWorker, Stop, ChildExited, Tick>;
using CommandQueue = Channel<SupervisorCommand>;

inline std::shared_ptr<CommandQueue> MakeCommandQueue() {
  return std::make_shared<CommandQueue>(std::numeric_limits<size_t>::max());
}

// What the wait of a started child writes once, and its kill switch.
struct ChildWatch {
  // Absent while the child runs; then its exit code, itself absent when there is none.
  Guarded<std::optional<std::optional<int32_t>>> ExitState;
  // Signalled once ExitState is written.
  std::condition_variable_any Exited;
  // Ends the child by force; a second call does nothing.
  std::function<void()> KillSwitch;
};

struct Spawned {
  std::shared_ptr<ChildWatch> Watch;
  uint64_t Generation = 0;
  uint32_t Pid = 0;
};
// Accounted for, but run by no process of the supervisor.
struct External {};

using ChildEntry = std::variant<Spawned, External>;
using ChildrenTable = std::map<ChildKind, ChildEntry>;

// The pids of the spawned children, in kind order.
std::map<ChildKind, uint32_t> LivePids(const ChildrenTable& children);

struct SupervisorSettings {
  Duration DbReadyTimeout = std::chrono::seconds(120);
  Duration WorkerReadyTimeout = std::chrono::seconds(90);
  Duration WebReadyTimeout = std::chrono::seconds(120);
  Duration ReadyPollInterval = std::chrono::milliseconds(500);
  Duration StablePeriod = std::chrono::seconds(120);
  Duration BackoffBase = std::chrono::seconds(2);
  Duration BackoffCap = std::chrono::seconds(60);
  Duration WorkerStopGrace = std::chrono::seconds(35);
  Duration WebStopGrace = std::chrono::seconds(10);
  Duration DbStopGrace = std::chrono::seconds(30);
  uint32_t HealthFailureLimit = 3;
  uint32_t RestartLimit = 5;
};

enum class BootMode { kOwnServices, kAttachToDashboard };

// The detail of a child's command that cannot be had because another program holds the port that the child
// needs. The services would run beside that program and take its answers for their own, so the start ends
// where the window offers Retry.
struct PortInUse {};

// The supervisor's view of the rest of the shell; one implementation over the shell's context.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;

  // `ctx` ends when the boot abandons the decision; the decision then stops waiting and records nothing
  // more, and a blocking step already under way runs to its end.
  virtual Result<BootMode> DecideBootMode(const Context& ctx) = 0;
  // The command of that child, nothing when the supervisor does not run this kind, or a failure: one with
  // the detail PortInUse when another program holds the child's port.
  virtual Result<std::optional<process::ShellCommand>> ChildCommand(ChildKind kind) = 0;
  virtual DbStepOutcome PrepareDatabase(const Context& ctx) = 0;
  // Finds or makes the INTERNAL_API_TOKEN in the part of the secrets store that needs no database: for a
  // boot whose database is unavailable, which skips PrepareDatabase, where it is done otherwise.
  virtual void EnsureApiToken(const Context& ctx) = 0;
  virtual bool Probe(const Context& ctx, ChildKind kind) = 0;
  virtual void StopProcess(const Context& ctx, ChildKind kind, uint32_t pid) = 0;
  virtual void StopForeign(const Context& ctx, ChildKind kind) = 0;
  virtual bool HandoverRequested() = 0;
  virtual void FreeWorkerPort(const Context& ctx) = 0;
  virtual void PublishStatus(const ShellStatus& status) = 0;
  virtual std::vector<std::string> ExtraDegraded() = 0;
  // What the running services stand on and cannot say themselves, checked at each tick: a note by key for
  // each that fails (a full disk, a database that accepts connections and then says nothing).
  // The database is asked only when `database_expected`, while the services run with it.
  virtual std::map<std::string, std::string> Conditions(const Context& ctx, bool database_expected) {
    (void)ctx;
    (void)database_expected;
    return {};
  }
  virtual void RecordChildren(const std::map<ChildKind, uint32_t>& children) = 0;
  // The last lines of the services' logs, those of the service that failed first when one is named.
  virtual std::vector<std::string> CollectLogTail(std::optional<ChildKind> failed) = 0;
  virtual void DashboardLoginUrl() = 0;
};

// The handles that the application keeps once the supervisor runs.
struct SupervisorHandles {
  std::shared_ptr<CommandQueue> Queue;
  std::shared_ptr<Guarded<ShellStatus>> LiveStatus;
  std::shared_ptr<std::atomic<bool>> ExitFlag;
  // The steps that a boot left running when the exit abandoned it. They reach into the application through
  // the host, so the exit joins them before the application goes.
  std::shared_ptr<ThreadGroup> Jobs = std::make_shared<ThreadGroup>();
};

// What the application keeps for the supervisor: its handles, stored once when it starts, and the status
// slot, which holds the record published before it runs.
class SupervisorState {
 public:
  // Stores the first handles; later ones are dropped, and so are all once the slot is closed. Tells whether
  // these were stored.
  bool StoreHandles(SupervisorHandles handles) {
    const std::scoped_lock lock(storing_);
    if (closed_) return false;
    std::shared_ptr<const SupervisorHandles> empty;
    return handles_.compare_exchange_strong(empty,
                                            std::make_shared<const SupervisorHandles>(std::move(handles)));
  }
  // Null until the supervisor runs.
  std::shared_ptr<const SupervisorHandles> Handles() const { return handles_.load(); }
  // For the application's exit: no supervisor starts from now on. Gives the handles of the one that runs,
  // or null when none was started before.
  std::shared_ptr<const SupervisorHandles> Close() {
    const std::scoped_lock lock(storing_);
    closed_ = true;
    return handles_.load();
  }

  Guarded<std::optional<ShellStatus>> StatusSlot;

 private:
  std::atomic<std::shared_ptr<const SupervisorHandles>> handles_;
  // Taken only by those who store or close, so that a start and the exit cannot cross.
  std::mutex storing_;
  bool closed_ = false;
};

// Replaces the record in the slot; sends nothing.
void SetShellStatus(SupervisorState& state, ShellStatus status);

// The slot's record, or the empty one.
ShellStatus SlotStatus(const SupervisorState& state);

// The supervisor's own record, reached only from its thread.
struct SupervisorRecord {
  SupervisorSettings Settings;
  std::optional<Instant> RunningSince;
  std::shared_ptr<ServiceHost> Host;
  SupervisorHandles Handles;
  ChildrenTable Children;
  uint64_t StartCounter = 0;
  uint64_t BootSeq = 0;
  uint64_t WorkerSeq = 0;
  // The supervisor's notes by key: "db", "schema", "worker", and those of the host's conditions.
  std::map<std::string, std::string> DegradedNotes;
  // The keys of the conditions noted at the last tick.
  std::set<std::string> ConditionKeys;
  uint32_t RestartCount = 0;
  uint32_t WorkerAttempts = 0;
  uint32_t HealthFailures = 0;
  bool Prepared = false;
  bool Stopping = false;
  // The service whose failure the restarts are about, for the log tail of a failure that ends them.
  std::optional<ChildKind> FailedKind;
  bool DbUnavailable = false;
  bool WorkerUnavailable = false;
};

// A change of the live status; what is absent stays as it was.
struct StatusChange {
  std::optional<ServiceState> State;
  std::optional<std::optional<std::string>> Phase;
  std::optional<std::optional<std::string>> Message;
};

// "[Supervisor] Starting · worker — message": the line logged when state, phase or message change.
std::string StateLine(const ShellStatus& status);

// Applies the change, refreshes the counts, pids and notes from the record, logs a changed state line and
// publishes the result through the host.
void UpdateStatus(SupervisorRecord& record, const StatusChange& change);

}  // namespace qv::supervisor
