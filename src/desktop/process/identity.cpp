/*
 * Turns a process id or a TCP port into the program name, start time and owner that tell whether a
 * process is the expected one. Lookups by id and by port both build their result in FromIdentity,
 * which compares the process's owner with the shell's own. The port questions differ in how they
 * take a failed listing: one gives an empty list, one assumes another user, one falls back to a
 * vague phrase.
 */
#include "desktop/process/identity.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/text.h"
#include "desktop/frame/log.h"
#include "os/process_identity.h"

namespace qv::process {
namespace {

ProcessInfo FromIdentity(const os::ProcessIdentity& identity, const std::optional<std::string>& own_owner) {
  // Where the path is hidden, Name comes from the process table and Exe stays empty, the state
  // that CutNameOf looks for.
  return ProcessInfo{.Name = ProgramName(identity.Executable.value_or(identity.Name)),
                     .Exe = identity.Executable,
                     .StartTime = identity.StartTime,
                     .Pid = static_cast<uint32_t>(identity.ID),
                     .SameUser = identity.Owner && own_owner && *identity.Owner == *own_owner};
}

std::optional<std::string> OwnOwner() {
  // When the shell's own process cannot be described, the owner is absent and SameUser is false
  // for every process compared with it.
  const auto own = os::DescribeProcess(os::OwnPid());
  return own ? own->Owner : std::nullopt;
}

}  // namespace

std::string ProgramName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The length check keeps the subtraction from wrapping. A file named just ".exe" gives an empty
  // name.
  if (name.size() >= 4 && NameStartsWith(name.substr(name.size() - 4), ".exe")) name.remove_suffix(4);
  return std::string(name);
}

std::optional<ProcessInfo> ProcessInfoOf(uint32_t pid) {
  const auto identity = os::DescribeProcess(pid);
  if (!identity) return std::nullopt;
  return FromIdentity(*identity, OwnOwner());
}

bool NameStartsWith(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ascii::ToLower(name[i]) != ascii::ToLower(prefix[i])) return false;
  }
  return true;
}

// With a limit of 15, "postgres-export" matches the program "postgres-exporter" (17 bytes). A
// program of 15 bytes or fewer never matches here, as its name would not have been cut.
bool CutNameOf(const ProcessInfo& info, std::string_view program) {
  // Another user's process keeps its path from the shell as well; a reused id may name one of those.
  return info.SameUser && !info.Exe && os::kProcessNameLimit != 0 &&
         info.Name.size() == os::kProcessNameLimit && program.size() > info.Name.size() &&
         NameStartsWith(program, info.Name);
}

std::vector<ProcessInfo> ListenersOn(uint16_t port) {
  auto pids = os::ListenersOn(port);
  if (!pids) {
    frame::Warn(frame::Target("process"),
                fmt::format("[Process] Cannot list listening sockets: {}", pids.error().Message()));
    return {};
  }
  // Read once, before the loop, so that all listeners are compared with the same owner.
  const auto own_owner = OwnOwner();
  std::vector<ProcessInfo> listeners;
  for (const os::Pid pid : *pids) {
    if (const auto identity = os::DescribeProcess(pid)) {
      listeners.push_back(FromIdentity(*identity, own_owner));
    } else {
      // StartTime stays 0 and SameUser false, so an unreadable process never passes for the
      // shell's user's own.
      listeners.push_back({.Name = "unknown process", .Pid = static_cast<uint32_t>(pid)});
    }
  }
  return listeners;
}

bool NoOtherUserOn(uint16_t port) {
  const Result<os::PortOwners> owners = os::PortOwnersOf(port);
  if (!owners) {
    frame::Warn(frame::Target("process"),
                fmt::format("[Process] Cannot list listening sockets: {}", owners.error().Message()));
    return false;
  }
  return !owners->Others;
}

std::string PortHolders(uint16_t port, const std::vector<ProcessInfo>& listeners) {
  std::vector<std::string> holders;
  for (const ProcessInfo& holder : listeners) {
    // Pid 0 is a socket whose owner the system would not tell.
    if (holder.Pid == 0) continue;
    holders.push_back(
        fmt::format("{} (pid {})", holder.Name.empty() ? "a program" : holder.Name, holder.Pid));
  }
  if (!holders.empty()) return Join(holders, ", ");
  // Reached when the list is empty or holds only pid 0. A failed lookup is not logged here and
  // reads as "another program".
  const Result<os::PortOwners> owners = os::PortOwnersOf(port);
  return owners && owners->Others ? "a program of another user" : "another program";
}

}  // namespace qv::process
