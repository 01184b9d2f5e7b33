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

}  // namespace

void EndProcesses(const Context& ctx, const std::vector<os::ProcessIdentity>& members, Duration limit) {
  const std::vector<os::ProcessIdentity> alive = AskToEnd(members);
  const Instant deadline = ctx.Steady() + limit;
  const auto any_left = [&] { return std::ranges::any_of(alive, StillRunning); };
  while (any_left() && ctx.Steady() < deadline && Sleep(ctx, kPoll)) {
  }
  // What still runs at the limit is ended by force.
  for (const os::ProcessIdentity& member : alive) {
    if (StillRunning(member)) os::KillProcess(member.ID).Ignore();
  }
  // SIGKILL is delivered asynchronously; a moment lets the table catch up.
  const Instant settle = ctx.Steady() + kPoll * 5;
  while (any_left() && ctx.Steady() < settle && Sleep(ctx, kPoll / 10)) {
  }
}

void KillProcessTree(const Context& ctx, Pid pid, Duration limit) {
  if (pid <= 0 || pid == os::OwnPid()) return;
  EndProcesses(ctx, TreeMembers(pid), limit);
  LogTerminated(pid);
}

void AskTreeToEnd(const Context& ctx, Pid pid, Duration limit) {
  if (pid <= 0 || pid == os::OwnPid()) return;
  AskToEnd(TreeMembers(pid));
  WaitUntilGone(ctx, pid, limit);
  LogTerminated(pid);
}

}  // namespace qv::process
