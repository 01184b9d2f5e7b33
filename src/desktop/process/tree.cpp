#include "desktop/process/tree.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "desktop/frame/log.h"
#include "os/process_table.h"

namespace qv::process {
namespace {

constexpr Duration kPoll = std::chrono::milliseconds(100);

}  // namespace

std::vector<Pid> TreeOf(const std::vector<os::ProcessIdentity>& snapshot, Pid root) {
  std::unordered_map<Pid, const os::ProcessIdentity*> by_id;
  std::unordered_multimap<Pid, const os::ProcessIdentity*> by_parent;
  for (const os::ProcessIdentity& process : snapshot) {
    by_id.emplace(process.ID, &process);
    if (process.Parent != process.ID) by_parent.emplace(process.Parent, &process);
  }
  std::vector<Pid> tree{root};
  std::unordered_set<Pid> taken{root};
  for (size_t next = 0; next < tree.size(); ++next) {
    const Pid parent = tree[next];
    const auto parent_entry = by_id.find(parent);
    const uint64_t parent_start = parent_entry == by_id.end() ? 0 : parent_entry->second->StartTime;
    const auto [first, last] = by_parent.equal_range(parent);
    std::vector<const os::ProcessIdentity*> children;
    for (auto it = first; it != last; ++it) children.push_back(it->second);
    // The snapshot's order, so that siblings end in the order the system lists them.
    std::ranges::sort(children, {}, [](const os::ProcessIdentity* child) { return child->ID; });
    for (const os::ProcessIdentity* child : children) {
      if (child->StartTime < parent_start) continue;
      if (taken.insert(child->ID).second) tree.push_back(child->ID);
    }
  }
  return tree;
}

bool ProcessExists(Pid pid) { return pid > 0 && os::DescribeProcess(pid).has_value(); }

bool WaitUntilGone(const Context& ctx, Pid pid, Duration limit) {
  const Instant deadline = ctx.Steady() + limit;
  while (ProcessExists(pid)) {
    if (ctx.Steady() >= deadline || !Sleep(ctx, kPoll)) return !ProcessExists(pid);
  }
  return true;
}

namespace {

// Between the snapshot and a later signal the system may give an ended member's id to an unrelated
// process; an id counts only while it names the process seen, by its start time.
bool StillRunning(const os::ProcessIdentity& member) {
  const auto now = os::DescribeProcess(member.ID);
  return now && (member.StartTime == 0 || now->StartTime == 0 || now->StartTime == member.StartTime);
}

// The tree under `pid` as one snapshot saw it, root first; empty when the table cannot be read.
std::vector<os::ProcessIdentity> TreeMembers(Pid pid) {
  const std::vector<os::ProcessIdentity> snapshot = os::DescribeAllProcesses();
  std::vector<os::ProcessIdentity> tree;
  for (const Pid member : snapshot.empty() ? std::vector<Pid>() : TreeOf(snapshot, pid)) {
    const auto seen = std::ranges::find(snapshot, member, &os::ProcessIdentity::ID);
    if (seen != snapshot.end()) tree.push_back(*seen);
  }
  return tree;
}

// Sends each member that still runs its polite end, and gives back those it was sent to.
std::vector<os::ProcessIdentity> AskToEnd(const std::vector<os::ProcessIdentity>& members) {
  const Pid own = os::OwnPid();
  std::vector<os::ProcessIdentity> asked;
  for (const os::ProcessIdentity& member : members) {
    if (member.ID <= 0 || member.ID == own || !StillRunning(member)) continue;
    os::AskProcessToEnd(member.ID).Ignore();
    asked.push_back(member);
  }
  return asked;
}

void LogTerminated(Pid pid) {
  frame::Info(frame::Target("process"), fmt::format("[Process] Terminated process tree of pid {}", pid));
}

// What the members of a tree started after it was read: each process whose parent is a member that is gone or
// still the process seen, and that started no earlier than it, with its own tree. Empty when the table cannot
// be read.
std::vector<os::ProcessIdentity> LateMembers(const std::vector<os::ProcessIdentity>& members) {
  const std::vector<os::ProcessIdentity> snapshot = os::DescribeAllProcesses();
  std::unordered_map<Pid, const os::ProcessIdentity*> known;
  for (const os::ProcessIdentity& member : members) known.emplace(member.ID, &member);
  std::unordered_map<Pid, const os::ProcessIdentity*> now;
  for (const os::ProcessIdentity& process : snapshot) now.emplace(process.ID, &process);
  std::vector<os::ProcessIdentity> late;
  std::unordered_set<Pid> taken;
  for (const os::ProcessIdentity& process : snapshot) {
    if (known.contains(process.ID) || taken.contains(process.ID)) continue;
    const auto parent = known.find(process.Parent);
    if (parent == known.end() || process.Parent == process.ID) continue;
    const os::ProcessIdentity& member = *parent->second;
    // An id that now names another process is not the member's any more.
    const auto same = now.find(member.ID);
    if (same != now.end() && member.StartTime != 0 && same->second->StartTime != 0 &&
        same->second->StartTime != member.StartTime) {
      continue;
    }
    if (process.StartTime != 0 && process.StartTime < member.StartTime) continue;
    for (const Pid id : TreeOf(snapshot, process.ID)) {
      if (known.contains(id) || !taken.insert(id).second) continue;
      late.push_back(*now.at(id));
    }
  }
  return late;
}

constexpr int kLateRounds = 3;

// Ends `members` as EndProcesses does. With `follow` the processes that members start meanwhile are ended
// too: they are looked for before anything is forced, while their parents still run (a forced parent hands
// its children to the system), and once more after.
void EndMembers(const Context& ctx, std::vector<os::ProcessIdentity> members, Duration limit, bool follow) {
  std::vector<os::ProcessIdentity> alive = AskToEnd(members);
  const Instant deadline = ctx.Steady() + limit;
  const auto any_left = [&] { return std::ranges::any_of(alive, StillRunning); };
  const auto follow_late = [&] {
    for (int round = 0; follow && round < kLateRounds; ++round) {
      const std::vector<os::ProcessIdentity> late = LateMembers(members);
      if (late.empty()) return;
      members.insert(members.end(), late.begin(), late.end());
      const std::vector<os::ProcessIdentity> asked = AskToEnd(late);
      alive.insert(alive.end(), asked.begin(), asked.end());
    }
  };
  while (any_left() && ctx.Steady() < deadline && Sleep(ctx, kPoll)) {
  }
  follow_late();
  // What still runs at the limit is ended by force.
  for (const os::ProcessIdentity& member : alive) {
    if (StillRunning(member)) os::KillProcess(member.ID).Ignore();
  }
  // SIGKILL is delivered asynchronously; a moment lets the table catch up.
  const Instant settle = ctx.Steady() + kPoll * 5;
  while (any_left() && ctx.Steady() < settle && Sleep(ctx, kPoll / 10)) {
  }
  if (!follow) return;
  // Where parents are named after they end, a process started in the last moment is still found.
  const size_t before = alive.size();
  follow_late();
  for (size_t i = before; i < alive.size(); ++i) {
    if (StillRunning(alive[i])) os::KillProcess(alive[i].ID).Ignore();
  }
}

}  // namespace

void EndProcesses(const Context& ctx, const std::vector<os::ProcessIdentity>& members, Duration limit) {
  EndMembers(ctx, members, limit, false);
}

void KillProcessTree(const Context& ctx, Pid pid, Duration limit) {
  if (pid <= 0 || pid == os::OwnPid()) return;
  EndMembers(ctx, TreeMembers(pid), limit, true);
  LogTerminated(pid);
}

void AskTreeToEnd(const Context& ctx, Pid pid, Duration limit) {
  if (pid <= 0 || pid == os::OwnPid()) return;
  AskToEnd(TreeMembers(pid));
  WaitUntilGone(ctx, pid, limit);
  LogTerminated(pid);
}

}  // namespace qv::process
