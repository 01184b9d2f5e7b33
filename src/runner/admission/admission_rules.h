#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which tasks may work in one repository at the same time. Everything here is pure, and compares texts
// trimmed and without case.
namespace qv::runner {

// What admission knows of a task, be it the one that asks or one that is running.
struct Peer {
  std::string TaskKey;
  std::string Vendor;
  std::string TaskType = "coding";
  std::string GitFlow = "branch";
  bool SkillGit = false;  // Its skill uses git.
  bool Verifies = false;  // Its skill is task-verify.
};

// The lock on the repository's name, when another task has it.
struct LockHolder {
  std::string TaskKey;
  bool Foreign = false;  // A task of another repository, which has reserved this one as its workspace.
};

struct Admission {
  std::string Provider;
  Peer Task;
  std::vector<Peer> Peers;  // The other live tasks of the repository.
  std::optional<LockHolder> Holder;
  // In the operator's own folder, tasks of different vendors may run side by side if they leave git alone.
  bool VendorParallel = true;

  // Why `task` needs this repository to itself, if it does.
  std::optional<std::string_view> Exclusive(const Peer& task) const;
  // Whether `peer` does not count against the task, even if one of the two is exclusive.
  bool SharesWith(const Peer& peer) const;
};

// Why the task has to wait, or nothing when it may start.
std::optional<std::string> DecideAdmission(const Admission& admission);

// The reason for waiting on `holder`, which may be unknown.
std::string HeldExclusivelyBy(std::string_view holder);

bool NeedsExclusiveRepo(std::string_view provider, std::string_view git_flow);

// The vendor's family: "openai" for "Codex", "anthropic" for "".
std::string NormalizeVendor(std::string_view vendor);

}  // namespace qv::runner
