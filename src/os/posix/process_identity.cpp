#include "os/process_identity.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/text.h"
#include "os/error.h"
#include "os/fs.h"

namespace qv::os {
namespace {

// The kernel's stat line: the program's name stands in parentheses and may hold any character, so the
// fields are counted from the last ")".
struct StatLine {
  std::string Name;
  Pid Parent = 0;
  uint64_t StartTicks = 0;
};

std::optional<StatLine> ReadStat(Pid pid) {
  const auto text = ReadFile(fmt::format("/proc/{}/stat", pid), 4096);
  if (!text) return std::nullopt;
  const size_t open = text->find('(');
  const size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine line{.Name = text->substr(open + 1, close - open - 1)};
  // After the name: state (3), parent (4), ..., start time (22).
  const std::vector<std::string_view> fields = Fields(std::string_view(*text).substr(close + 1));
  constexpr size_t kParent = 1;
  constexpr size_t kStart = 19;
  // A process that has ended but is not yet reaped no longer runs.
  if (fields.size() <= kStart || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  const auto parent = ParseInt(fields[kParent]);
  const auto start = ParseUint(fields[kStart]);
  if (!parent || !start) return std::nullopt;
  line.Parent = *parent;
  line.StartTicks = *start;
  return line;
}

// Seconds since the epoch at which the system started, from /proc/stat.
uint64_t BootTime() {
  static const uint64_t boot = [] {
    for (const std::string_view line : Lines(ReadFile("/proc/stat").value_or(""))) {
      if (const auto rest = CutPrefix(line, "btime ")) return ParseUint(Trim(*rest)).value_or(0);
    }
    return uint64_t{0};
  }();
  return boot;
}

uint64_t StartSeconds(uint64_t ticks) {
  static const long per_second = ::sysconf(_SC_CLK_TCK);
  const uint64_t boot = BootTime();
  if (boot == 0 || per_second <= 0) return 0;
  return boot + ticks / static_cast<uint64_t>(per_second);
}

// The real user id, the first number of the status file's "Uid:" line.
std::optional<std::string> ReadOwner(Pid pid) {
  for (const std::string_view line :
       Lines(ReadFile(fmt::format("/proc/{}/status", pid), 1 << 16).value_or(""))) {
    if (const auto rest = CutPrefix(line, "Uid:")) {
      const auto ids = Fields(*rest);
      if (!ids.empty()) return std::string(ids.front());
    }
  }
  return std::nullopt;
}

std::optional<ProcessIdentity> Identify(Pid pid, bool with_details) {
  if (pid <= 0) return std::nullopt;
  const auto stat = ReadStat(pid);
  if (!stat) return std::nullopt;
  ProcessIdentity identity{
      .ID = pid, .Parent = stat->Parent, .Name = stat->Name, .StartTime = StartSeconds(stat->StartTicks)};
  if (with_details) {
    if (auto exe = ReadLink(fmt::format("/proc/{}/exe", pid))) identity.Executable = std::move(*exe);
    identity.Owner = ReadOwner(pid);
  }
  return identity;
}

std::vector<Pid> AllPids() {
  std::vector<Pid> pids;
  for (const DirEntry& entry : ReadDir("/proc").value_or(std::vector<DirEntry>())) {
    Pid pid = 0;
    const auto [end, error] = std::from_chars(entry.Name.data(), entry.Name.data() + entry.Name.size(), pid);
    if (error == std::errc() && end == entry.Name.data() + entry.Name.size() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

// A socket that listens on the port, by its inode as a descriptor's link names it, with its owner.
struct ListeningSocket {
  std::string Inode;
  uid_t Owner = 0;
};

// The sockets in one of /proc/net's TCP tables that listen on the port. The table names every socket's
// owner, also another user's.
Status AddListeningSockets(std::string_view table, uint16_t port, std::vector<ListeningSocket>& sockets) {
  auto text = ReadFile(table);
  if (!text) {
    // A system without IPv6 has no tcp6 table.
    if (text.error().Is(kErrNotExist)) return {};
    return text.error();
  }
  constexpr std::string_view kListen = "0A";
  bool header = true;
  for (const std::string_view line : Lines(*text)) {
    if (std::exchange(header, false)) continue;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    const auto fields = Fields(line);
    if (fields.size() < 10 || fields[3] != kListen) continue;
    if (ParseUint(Cut(fields[1], ":").After, 16) != port) continue;
    const auto owner = ParseUint(fields[7]);
    if (!owner) continue;
    sockets.push_back({.Inode = fmt::format("socket:[{}]", fields[9]), .Owner = static_cast<uid_t>(*owner)});
  }
  return {};
}

Result<std::vector<ListeningSocket>> ListeningSockets(uint16_t port) {
  std::vector<ListeningSocket> sockets;
  TRY(AddListeningSockets("/proc/net/tcp", port, sockets));
  TRY(AddListeningSockets("/proc/net/tcp6", port, sockets));
  return sockets;
}

// Calls `held` with each process whose descriptors can be read and hold one of the sockets, and gives back
// the sockets that none of them holds: other users' descriptors, and those of a process that hides them,
// stay unseen.
template <class Held>
std::unordered_set<std::string> FindHolders(const std::unordered_set<std::string>& inodes, Held held) {
  std::unordered_set<std::string> unheld = inodes;
  if (inodes.empty()) return unheld;
  for (const Pid pid : AllPids()) {
    const std::string folder = fmt::format("/proc/{}/fd", pid);
    const auto entries = ReadDir(folder);
    if (!entries) continue;
    bool holds = false;
    for (const DirEntry& entry : *entries) {
      const auto target = ReadLink(folder + "/" + entry.Name);
      if (target && inodes.contains(*target)) {
        holds = true;
        unheld.erase(*target);
      }
    }
    if (holds) held(pid);
  }
  return unheld;
}

}  // namespace

Pid OwnPid() { return ::getpid(); }

std::optional<ProcessIdentity> DescribeProcess(Pid pid) { return Identify(pid, true); }

std::vector<ProcessIdentity> DescribeAllProcesses() {
  std::vector<ProcessIdentity> processes;
  for (const Pid pid : AllPids()) {
    if (auto identity = Identify(pid, false)) processes.push_back(std::move(*identity));
  }
  return processes;
}

Result<std::vector<Pid>> ListenersOn(uint16_t port) {
  std::unordered_set<std::string> inodes;
  for (ListeningSocket& socket : TRY(ListeningSockets(port))) inodes.insert(std::move(socket.Inode));
  std::vector<Pid> pids;
  FindHolders(inodes, [&](Pid pid) { pids.push_back(pid); });
  std::ranges::sort(pids);
  return pids;
}

bool HidesDescriptors(Pid pid) {
  if (pid <= 0) return false;
  const auto entries = ReadDir(fmt::format("/proc/{}/fd", pid));
  return !entries && entries.error().Is(kErrPermission) && ReadOwner(pid) == std::to_string(::getuid());
}

std::optional<std::vector<std::string>> CommandLineOf(Pid pid) {
  if (pid <= 0) return std::nullopt;
  const auto text = ReadFile(fmt::format("/proc/{}/cmdline", pid), 1 << 16);
  if (!text || text->empty()) return std::nullopt;
  std::string_view arguments(*text);
  if (arguments.ends_with('\0')) arguments.remove_suffix(1);
  std::vector<std::string> args;
  for (const std::string_view arg : Split(arguments, std::string_view("\0", 1))) args.emplace_back(arg);
  return args;
}

Result<bool> UnseenOwnListenerOn(uint16_t port) {
  std::unordered_set<std::string> own;
  for (ListeningSocket& socket : TRY(ListeningSockets(port))) {
    if (socket.Owner == ::geteuid()) own.insert(std::move(socket.Inode));
  }
  return !FindHolders(own, [](Pid) {}).empty();
}

Result<PortOwners> PortOwnersOf(uint16_t port) {
  PortOwners owners;
  for (const ListeningSocket& socket : TRY(ListeningSockets(port))) {
    (socket.Owner == ::geteuid() ? owners.Own : owners.Others) = true;
    if (socket.Owner != ::geteuid() && socket.Owner != 0) owners.Ordinary = true;
  }
  return owners;
}

}  // namespace qv::os
