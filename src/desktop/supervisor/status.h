#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one record from which the window shows the state of the local services, and the slot that holds it
// before the supervisor runs.
namespace qv::supervisor {

enum class ServiceState : uint8_t { kStopped, kStarting, kRunning, kAttached, kCrashed, kRefused };

// "stopped", "starting", "running", "attached", "crashed" or "refused".
std::string_view StateText(ServiceState state);

// In this order in every map and text.
enum class ChildKind : uint8_t { kDb, kWorker, kWeb };

// "db", "worker" or "web".
std::string_view KindText(ChildKind kind);

struct ShellStatus {
  ServiceState State = ServiceState::kStopped;
  // The step in progress: "preparing", "waiting", "db-starting", "migrating", "worker", "web", "restarting".
  std::optional<std::string> Phase;
  std::optional<std::string> Message;
  uint32_t RestartCount = 0;
  // The process of each supervised child that runs.
  std::map<ChildKind, uint32_t> Pids;
  // At most 50 lines from the ends of the children's logs, each "[<file>] <line>".
  std::vector<std::string> LogTail;
  // The supervisor's notes by key, then start-up's by key.
  std::vector<std::string> Degraded;

  bool operator==(const ShellStatus&) const = default;
};

// The event that carries each new record to the window.
inline constexpr std::string_view kStatusEvent = "shell://status";

// Compact JSON with every key always written, in the record's order; strings escape only the quote, the
// backslash and control characters.
std::string ShellStatusToJson(const ShellStatus& status);

}  // namespace qv::supervisor
