/*
 * Turns the supervisor's record into the status that the window shows. UpdateStatus gathers the
 * notes, applies the change to the shared live status under its lock and takes a copy; once the
 * lock is released, it logs and publishes that copy. The children's table gives the pids and the
 * copy gives the log line. The slot functions at the end serve the time before the supervisor
 * runs.
 */
#include "desktop/supervisor/record.h"

#include <fmt/format.h>

#include "desktop/frame/log.h"
#include "desktop/supervisor/children.h"

namespace qv::supervisor {
namespace {

std::string_view CapitalisedState(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped:
      return "Stopped";
    case ServiceState::kStarting:
      return "Starting";
    case ServiceState::kRunning:
      return "Running";
    case ServiceState::kAttached:
      return "Attached";
    case ServiceState::kCrashed:
      return "Crashed";
    case ServiceState::kRefused:
      return "Refused";
  }
  return "Stopped";
}

}  // namespace

std::map<ChildKind, uint32_t> LivePids(const ChildrenTable& children) {
  std::map<ChildKind, uint32_t> pids;
  for (const auto& [kind, entry] : children) {
    // An External entry has no process here, so it yields no pid.
    if (const auto* spawned = std::get_if<Spawned>(&entry)) pids.emplace(kind, spawned->Pid);
  }
  return pids;
}

std::string StateLine(const ShellStatus& status) {
  std::string line = fmt::format("[Supervisor] {}", CapitalisedState(status.State));
  if (status.Phase) line += fmt::format(" \u00b7 {}", *status.Phase);
  if (status.Message) line += fmt::format(" \u2014 {}", *status.Message);
  return line;
}

void UpdateStatus(SupervisorRecord& record, const StatusChange& change) {
  // The host's notes are read before the lock, which is held only for the update.
  std::vector<std::string> degraded;
  for (const auto& [key, text] : record.DegradedNotes) degraded.push_back(text);
  // Notes that cannot be had, and a publication that fails, are the host's to report; the live status
  // still changes.
  ContainJob("Reading the start-up's notes", [&] {
    for (std::string& text : record.Host->ExtraDegraded()) degraded.push_back(std::move(text));
  });
  ShellStatus snapshot;
  bool changed = false;
  {
    auto live = record.Handles.LiveStatus->Lock();
    // The old values are kept for the comparison below: a change of pids, notes or restart count
    // alone is published but logs no line.
    const ServiceState state = live->State;
    const std::optional<std::string> phase = live->Phase;
    const std::optional<std::string> message = live->Message;
    if (change.State) live->State = *change.State;
    // Phase and Message are optionals of optionals: an absent outer one keeps the text, a present
    // but empty one clears it.
    if (change.Phase) live->Phase = *change.Phase;
    if (change.Message) live->Message = *change.Message;
    live->RestartCount = record.RestartCount;
    live->Pids = LivePids(record.Children);
    live->Degraded = std::move(degraded);
    changed = live->State != state || live->Phase != phase || live->Message != message;
    snapshot = *live;
  }
  if (changed) frame::Info(frame::Target("supervisor"), StateLine(snapshot));
  ContainJob("Publishing the status", [&] { record.Host->PublishStatus(snapshot); });
}

void SetShellStatus(SupervisorState& state, ShellStatus status) {
  *state.StatusSlot.Lock() = std::move(status);
}

ShellStatus SlotStatus(const SupervisorState& state) {
  return state.StatusSlot.Lock()->value_or(ShellStatus{});
}

}  // namespace qv::supervisor
