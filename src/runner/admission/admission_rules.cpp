/*
 * Decides from a snapshot of one repository whether a task may start beside those already running
 * there. DecideAdmission drops the peers that SharesWith tolerates, then weighs the remaining
 * contenders against vendor, lock holder and the need for exclusivity on either side. The first
 * obstacle found becomes the waiting text, so the order of the checks settles which reason is
 * shown. Nothing here reads or writes stored state; peers and holder should come from the same
 * moment.
 */
#include "runner/admission/admission_rules.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/text.h"
#include "gitops/names.h"
#include "gitops/provider.h"

namespace qv::runner {
namespace {

bool IsCommitFlow(std::string_view flow) { return TrimLower(flow) == gitops::kFlowCommit; }

bool MutatesGitState(std::string_view flow) { return TrimLower(flow) != gitops::kFlowUntracked; }

// Defined by exclusion, so admin, an empty type and unknown types count as coding.
bool IsCodingKind(std::string_view type) {
  return !IsOneOf(TrimLower(type), {"test", "skill", "script", "research"});
}

bool WritesSharedGit(const Peer& task, bool local) {
  const std::string type = TrimLower(task.TaskType);
  if (type == "admin") return true;
  if (type == "skill") return task.SkillGit && local;
  if (type == "research") return false;
  // On a hosted provider a branch flow does not count, only a commit flow does; in a local folder
  // every flow but untracked counts.
  return local ? MutatesGitState(task.GitFlow) : IsCommitFlow(task.GitFlow);
}

// A holder that is not among the live peers blocks too.
bool HolderContends(const Admission& admission) {
  if (!admission.Holder || admission.Holder->Foreign) return false;
  // An empty key matches no peer, so a lock with an unknown holder blocks like one whose holder is
  // gone.
  const auto peer = std::ranges::find_if(admission.Peers, [&](const Peer& candidate) {
    return !candidate.TaskKey.empty() && candidate.TaskKey == admission.Holder->TaskKey;
  });
  return peer == admission.Peers.end() || !admission.SharesWith(*peer);
}

}  // namespace

std::optional<std::string_view> Admission::Exclusive(const Peer& task) const {
  const bool local = gitops::IsLocalProvider(Provider);
  if (TrimLower(task.TaskType) == "admin") {
    return "admin task — may branch, merge and push in this repository";
  }
  if (task.Verifies && local) return "task-verify — the quality check runs in the operator's own folder";
  if (IsCommitFlow(task.GitFlow)) return "git_flow=commit — concurrent merges to the default branch reject";
  // Without VendorParallel even an untracked task is exclusive in a local folder.
  if (!local || (VendorParallel && !MutatesGitState(task.GitFlow))) return std::nullopt;
  return "local provider — the agent works in the operator's own folder";
}

bool Admission::SharesWith(const Peer& peer) const {
  const bool local = gitops::IsLocalProvider(Provider);
  // Two tasks of the same kind never share, but that only makes them contenders: two branch tasks
  // on a hosted provider still run together, as neither is exclusive.
  if (IsCodingKind(Task.TaskType) == IsCodingKind(peer.TaskType)) return false;
  if (local && (!VendorParallel || Task.Verifies || peer.Verifies)) return false;
  return !(WritesSharedGit(Task, local) && WritesSharedGit(peer, local));
}

std::optional<std::string> DecideAdmission(const Admission& admission) {
  std::vector<Peer> contenders;
  std::ranges::copy_if(admission.Peers, std::back_inserter(contenders),
                       [&](const Peer& peer) { return !admission.SharesWith(peer); });
  const bool exclusive = admission.Exclusive(admission.Task).has_value();

  if (!exclusive && gitops::IsLocalProvider(admission.Provider)) {
    const std::string vendor = NormalizeVendor(admission.Task.Vendor);
    // An empty vendor and "claude" both become "anthropic", so such a pair waits for each other.
    if (std::ranges::any_of(contenders,
                            [&](const Peer& peer) { return NormalizeVendor(peer.Vendor) == vendor; })) {
      return fmt::format("waiting: another {} task is already working in this local repository", vendor);
    }
  }
  if (HolderContends(admission)) return HeldExclusivelyBy(admission.Holder->TaskKey);
  if (exclusive && !contenders.empty()) {
    return fmt::format(
        "waiting: {} task(s) still running in this repository, and this task needs it exclusively",
        contenders.size());
  }
  // An exclusive task gets here only without contenders. For the others, a running exclusive peer
  // blocks even when no lock names it.
  for (const Peer& peer : contenders) {
    if (admission.Exclusive(peer)) return HeldExclusivelyBy(peer.TaskKey);
  }
  return std::nullopt;
}

std::string HeldExclusivelyBy(std::string_view holder) {
  return fmt::format("waiting: {} holds this repository exclusively", Or(holder, "another task"));
}

bool NeedsExclusiveRepo(std::string_view provider, std::string_view git_flow) {
  return gitops::IsLocalProvider(provider) || IsCommitFlow(git_flow);
}

std::string NormalizeVendor(std::string_view vendor) {
  std::string name = TrimLower(vendor);
  if (IsOneOf(name, {"", "claude"})) return "anthropic";
  if (IsOneOf(name, {"codex", "chatgpt"})) return "openai";
  if (IsOneOf(name, {"agy", "gemini", "antigravity"})) return "google";
  return name;
}

}  // namespace qv::runner
