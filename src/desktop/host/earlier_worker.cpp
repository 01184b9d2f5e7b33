#include "desktop/host/earlier_worker.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/path.h"
#include "desktop/database/reclaim.h"
#include "desktop/frame/log.h"
#include "desktop/link/http.h"
#include "desktop/process/identity.h"
#include "desktop/process/tree.h"
#include "desktop/startup/paths.h"
#include "os/fs.h"
#include "os/process_identity.h"

namespace qv::host {
namespace {

constexpr auto kRequestLimit = std::chrono::seconds(5);
constexpr auto kEarlierWorkerExitWait = std::chrono::seconds(35);
constexpr auto kPortWait = std::chrono::seconds(35);
constexpr auto kPortPoll = std::chrono::milliseconds(250);
constexpr std::string_view kWorkerName = "quorvantelisk-worker";

bool IsWorker(const process::ProcessInfo& info) { return process::NameStartsWith(info.Name, kWorkerName); }

// The worker that the children record names, while it still runs as the shell's user and hides its
// descriptors.
std::optional<process::ProcessInfo> RecordedHiddenWorker(const startup::ShellContext& shell) {
  const auto text = os::ReadFile(path::Join(shell.Paths.RunDir, "children.lock"));
  if (!text) return std::nullopt;
  for (const database::LockedChild& child : database::ParseChildrenLock(*text).Children) {
    if (child.Kind != "worker") continue;
    if (child.Program != kWorkerName || !os::HidesDescriptors(child.Pid)) return std::nullopt;
    std::optional<process::ProcessInfo> info = process::ProcessInfoOf(child.Pid);
    if (!info || !info->SameUser || !database::StillRuns(child, *info)) return std::nullopt;
    return info;
  }
  return std::nullopt;
}

// The worker of the shell's user that hides its descriptors, started by hand or by the dashboard in a
// handover, when which one it is can be told: the user's only one, or else the only one that runs this
// installation's worker program, as the shell and the dashboard start it. The processes that a worker forks
// for its agents keep its name, and are passed over for it.
std::optional<process::ProcessInfo> UnrecordedHiddenWorker(const startup::ShellContext& shell) {
  std::vector<os::ProcessIdentity> hidden;
  for (const os::ProcessIdentity& identity : os::DescribeAllProcesses()) {
    if (!process::NameStartsWith(kWorkerName, identity.Name) || !os::HidesDescriptors(identity.ID)) continue;
    const std::optional<process::ProcessInfo> info =
        process::ProcessInfoOf(static_cast<uint32_t>(identity.ID));
    if (info && process::CutNameOf(*info, kWorkerName)) hidden.push_back(identity);
  }
  std::erase_if(hidden, [&](const os::ProcessIdentity& identity) {
    return std::ranges::any_of(hidden, [&](const auto& other) { return other.ID == identity.Parent; });
  });
  if (hidden.size() > 1) {
    const std::string program = startup::WorkerExePath(shell.Paths.Runtime);
    std::erase_if(hidden, [&](const os::ProcessIdentity& identity) {
      const auto args = os::CommandLineOf(identity.ID);
      return !args || args->empty() || args->front() != program;
    });
  }
  if (hidden.size() != 1) return std::nullopt;
  return process::ProcessInfoOf(static_cast<uint32_t>(hidden.front().ID));
}

bool Answers(const Context& ctx, uint16_t port) {
  const auto answer = link::SendHttpRequest(ctx, kRequestLimit, port, "GET", "/health", {}, std::nullopt);
  return answer && answer->Status >= 200 && answer->Status <= 299;
}

struct HealthAnswer {
  std::string Service;

  static void Fields(auto& self, auto&& field) { field("service", self.Service); }
};

// Whether what answers on the port says that it is the worker. Many programs answer a health route; one
// taken for an earlier worker would be sent the release request with the internal token, and a port that it
// holds would not end the start where the window offers Retry.
bool AnswersAsWorker(const Context& ctx, uint16_t port) {
  const auto answer = link::SendHttpRequest(ctx, kRequestLimit, port, "GET", "/health", {}, std::nullopt);
  if (!answer || answer->Status < 200 || answer->Status > 299) return false;
  const Result<HealthAnswer> health = json::Decode<HealthAnswer>(answer->Body);
  return health && health->Service == kWorkerName;
}

// Whether the port may be sent the release request, which carries the internal token: nothing of another
// ordinary user listens there. A worker of the shell's user, or one run elevated for it, may hold it; where
// the sockets' owners cannot be read, nothing is sent.
bool ReleaseMayGoTo(uint16_t port) {
  const Result<os::PortOwners> owners = os::PortOwnersOf(port);
  return owners && !owners->Ordinary;
}

}  // namespace

std::vector<process::ProcessInfo> WorkerPortListeners(const Context& ctx,
                                                      const startup::ShellContext& shell) {
  std::vector<process::ProcessInfo> listeners = process::ListenersOn(shell.WorkerPort);
  // No look at the processes finds the socket of a worker that hides its descriptors; the port was free when
  // it started, so a socket of the shell's user there that no process is seen to hold is that worker's.
  const Result<bool> unseen = os::UnseenOwnListenerOn(shell.WorkerPort);
  if (!unseen || !*unseen) return listeners;
  std::optional<process::ProcessInfo> hidden = RecordedHiddenWorker(shell);
  // One that no record names is taken for the holder only where what answers on the port is a worker.
  if (!hidden && AnswersAsWorker(ctx, shell.WorkerPort)) hidden = UnrecordedHiddenWorker(shell);
  if (!hidden || std::ranges::any_of(listeners, [&](const auto& seen) { return seen.Pid == hidden->Pid; })) {
    return listeners;
  }
  // The process table keeps only the start of its name.
  hidden->Name = kWorkerName;
  const auto after = std::ranges::upper_bound(listeners, hidden->Pid, {}, &process::ProcessInfo::Pid);
  listeners.insert(after, std::move(*hidden));
  return listeners;
}

void ReleaseDashboardWorker(const Context& ctx, const startup::ShellContext& shell) {
  link::Headers headers;
  if (const auto token = *shell.ApiToken.Lock()) headers.emplace_back("X-Internal-Token", *token);
  const auto answer = ReleaseMayGoTo(shell.WorkerPort)
                          ? link::SendHttpRequest(ctx, kRequestLimit, shell.WorkerPort, "POST",
                                                  "/internal/elevation/release", headers, std::nullopt)
                          : std::nullopt;
  const bool accepted = answer && answer->Status >= 200 && answer->Status <= 299;
  for (const process::ProcessInfo& listener : WorkerPortListeners(ctx, shell)) {
    if (!IsWorker(listener)) continue;
    if (accepted && process::WaitUntilGone(ctx, listener.Pid, kEarlierWorkerExitWait)) continue;
    if (listener.SameUser) {
      process::KillProcessTree(ctx, listener.Pid, kEarlierWorkerExitWait);
    } else {
      frame::Warn(frame::kTarget, fmt::format("[Shell] The dashboard's worker ({}) is not ours to stop",
                                              fmt::format("{} (pid {})", listener.Name, listener.Pid)));
    }
  }
  os::Remove(path::Join(shell.Paths.RunDir, "worker_handover")).Ignore();
}

bool EarlierWorkerHolds(const Context& ctx, const startup::ShellContext& shell) {
  // Another ordinary user's worker is not asked to leave: the port is held, as by any other program.
  if (!ReleaseMayGoTo(shell.WorkerPort)) return false;
  return std::ranges::any_of(WorkerPortListeners(ctx, shell), IsWorker) ||
         AnswersAsWorker(ctx, shell.WorkerPort);
}

void FreeWorkerPort(const Context& ctx, const startup::ShellContext& shell) {
  const uint16_t port = shell.WorkerPort;
  if (!EarlierWorkerHolds(ctx, shell)) return;
  frame::Warn(
      frame::kTarget,
      fmt::format("[Shell] A worker from an earlier run still holds port {}; stopping it so ours starts with "
                  "normal rights",
                  port));
  ReleaseDashboardWorker(ctx, shell);
  const Instant deadline = ctx.Steady() + kPortWait;
  while (Answers(ctx, port)) {
    if (ctx.Steady() >= deadline) {
      frame::Warn(frame::kTarget,
                  fmt::format("[Shell] The earlier worker on port {} did not stop; stop it by hand", port));
      return;
    }
    if (!Sleep(ctx, kPortPoll)) return;
  }
}

}  // namespace qv::host
