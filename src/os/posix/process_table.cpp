#include "os/process_table.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include "os/error.h"
#include "os/fs.h"
#include "os/posix/guard.h"

namespace qv::os {
namespace {

// Each pass stops what it finds, so only processes that we may not signal can keep a tree growing.
constexpr int kMaxTreePasses = 16;

struct Lineage {
  pid_t ID = 0;
  pid_t Parent = 0;
  pid_t Session = 0;
  char State = 0;
};

// kill() reads 0 and negative ids as whole groups.
bool NamesOneProcess(Pid pid) { return pid > 0 && std::in_range<pid_t>(pid); }

std::vector<pid_t> ListedPids() {
  std::vector<pid_t> pids;
  for (const DirEntry& entry : ReadDir("/proc").value_or(std::vector<DirEntry>())) {
    pid_t pid = 0;
    std::from_chars(entry.Name.data(), entry.Name.data() + entry.Name.size(), pid);
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

std::optional<Lineage> ReadLineage(pid_t pid) {
  const std::string stat = ReadHead(fmt::format("/proc/{}/stat", pid), 256).value_or("");
  // The fields follow the program's name, which stands in parentheses and may hold any character.
  const size_t name_end = stat.rfind(')');
  Lineage lineage{.ID = pid};
  if (name_end == std::string::npos || std::sscanf(stat.c_str() + name_end, ") %c %d %*d %d", &lineage.State,
                                                   &lineage.Parent, &lineage.Session) != 3) {
    return std::nullopt;
  }
  return lineage;
}

// Adds to `tree` and stops every process whose parent or session leader is in it. The session finds the
// orphans, whose parent has become init. Tells whether there were any.
bool StopDescendants(std::set<pid_t>& tree) {
  std::vector<Lineage> table;
  for (const pid_t pid : ListedPids()) {
    if (pid == ::getpid() || tree.contains(pid)) continue;
    if (const auto lineage = ReadLineage(pid)) table.push_back(*lineage);
  }
  const auto joins = [&](const Lineage& process) {
    if (!tree.contains(process.Parent) && !tree.contains(process.Session)) return false;
    ::kill(process.ID, SIGSTOP);
    tree.insert(process.ID);
    return true;
  };
  const size_t known = tree.size();
  while (std::erase_if(table, joins) > 0) {
  }
  return tree.size() > known;
}

Status Signal(Pid pid, int signal) {
  if (NamesOneProcess(pid) && ::kill(static_cast<pid_t>(pid), signal) == 0) return {};
  const int code = NamesOneProcess(pid) ? errno : ESRCH;
  return SystemError(code, "kill", std::to_string(pid));
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> processes;
  for (const pid_t pid : ListedPids()) {
    auto arguments = ReadFile(fmt::format("/proc/{}/cmdline", pid));
    if (!arguments) continue;
    if (arguments->ends_with('\0')) arguments->pop_back();
    std::ranges::replace(*arguments, '\0', ' ');
    processes.push_back({.ID = pid, .CommandLine = std::move(*arguments)});
  }
  return processes;
}

std::vector<std::string> ProcessEnvironment(Pid pid) {
  std::vector<std::string> entries;
  if (!NamesOneProcess(pid)) return entries;
  const std::string block = ReadFile(fmt::format("/proc/{}/environ", pid)).value_or("");
  for (size_t start = 0; start < block.size();) {
    const size_t end = std::min(block.find('\0', start), block.size());
    if (end > start) entries.push_back(block.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

bool ProcessAlive(Pid pid) {
  if (!NamesOneProcess(pid)) return false;
  if (const auto lineage = ReadLineage(static_cast<pid_t>(pid))) {
    return lineage->State != 'Z' && lineage->State != 'X';
  }
  // /proc may hide other users' processes.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

Status KillProcess(Pid pid) { return Signal(pid, SIGKILL); }

Status AskProcessToEnd(Pid pid) { return Signal(pid, SIGTERM); }

// The tree is frozen before anything dies, so that nobody forks unseen or loses its parent.
Status KillProcessTree(Pid pid) {
  if (pid == ::getpid() || pid == 1) return SystemError(EPERM, "kill", std::to_string(pid));
  TRY(Signal(pid, SIGSTOP));
  std::set<pid_t> tree{static_cast<pid_t>(pid)};
  for (int pass = 0; pass < kMaxTreePasses && StopDescendants(tree); ++pass) {
  }
  for (const pid_t member : tree) ::kill(member, SIGKILL);
  return {};
}

}  // namespace qv::os

namespace qv::os::internal {

void KillOwnDescendants() {
  std::set<pid_t> tree{::getpid()};
  for (int pass = 0; pass < kMaxTreePasses && StopDescendants(tree); ++pass) {
  }
  tree.erase(::getpid());
  for (const pid_t member : tree) ::kill(member, SIGKILL);
}

}  // namespace qv::os::internal
