#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "gitops/git.h"
#include "gitops/ops.h"
#include "gitops/written_objects.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

using IDs = std::set<std::string, std::less<>>;

// Drops the entries of `ref`'s reflog that moved it to one of `gone`, the newest first so that the numbers of
// the entries still to drop stay as they were. The entry after a dropped one then starts where the one before
// it ended. Adds the commits of the dropped entries to `dropped`.
void ForgetInReflog(const Context& ctx, const Ops& ops, std::string_view checkout, const std::string& ref,
                    const IDs& gone, IDs& dropped) {
  const GitResult listed = ops.RunAt(ctx, checkout, {"log", "-g", "--format=%H", ref, "--"});
  if (!listed.OK()) return;  // No reflog.
  const std::vector<std::string> entries = SplitTrimmed(listed.Stdout, "\n");
  for (size_t i = entries.size(); i-- > 0;) {
    if (!gone.contains(entries[i])) continue;
    const GitResult deleted =
        ops.RunAt(ctx, checkout, {"reflog", "delete", "--rewrite", fmt::format("{}@{{{}}}", ref, i)});
    if (deleted.OK()) {
      dropped.insert(entries[i]);
    } else {
      ops.Log.Warn("could not drop a reflog entry", {{"ref", ref}, {"err", deleted.Complaint()}});
    }
  }
}

// A reset leaves the commit it came from in ORIG_HEAD, and the last commit's message stays in COMMIT_EDITMSG
// as written: neither may keep what was withdrawn. ORIG_HEAD gets back what it named before, if that stays.
void ForgetInScratch(const Context& ctx, const Ops& ops, std::string_view checkout, const std::string& orig,
                     const IDs& gone) {
  const GitResult restored = orig.empty() || gone.contains(orig)
                                 ? ops.RunAt(ctx, checkout, {"update-ref", "--no-deref", "-d", "ORIG_HEAD"})
                                 : ops.RunAt(ctx, checkout, {"update-ref", "--no-deref", "ORIG_HEAD", orig});
  if (!restored.OK()) ops.Log.Warn("could not reset ORIG_HEAD", {{"err", restored.Complaint()}});
  std::string message = ops.RunAt(ctx, checkout, {"rev-parse", "--git-path", "COMMIT_EDITMSG"}).Answer();
  if (message.empty()) return;
  if (!path::IsAbs(message)) message = path::Join(checkout, message);
  if (!os::Lstat(message)) return;
  if (const Status removed = os::Remove(message); !removed) {
    ops.Log.Warn("could not remove the last commit message", {{"err", removed.error()}});
  }
}

}  // namespace

Result<Withdrawal> Ops::WithdrawCommits(const Context& ctx, std::string_view checkout, std::string_view start,
                                        const std::optional<ObjectStore>& before) const {
  TRY(RefuseOptionLike("start revision", start));
  const GitResult listed = RunAt(ctx, checkout, {"rev-list", "HEAD", "^" + std::string(start), "--"});
  if (!listed.OK()) return Errorf("could not list the commits after {}: {}", start, listed.Complaint());
  Withdrawal withdrawal;
  for (std::string& commit : SplitTrimmed(listed.Stdout, "\n")) {
    if (!commit.empty()) withdrawal.Commits.push_back(std::move(commit));
  }
  if (withdrawal.Commits.empty()) return withdrawal;

  const std::string branch = CurrentBranch(ctx, checkout);
  const std::string orig = RunAt(ctx, checkout, {"rev-parse", "-q", "--verify", "ORIG_HEAD"}).Answer();
  if (const GitResult reset = RunAt(ctx, checkout, {"reset", "-q", "--mixed", std::string(start), "--"});
      !reset.OK()) {
    return Errorf("git reset to {} failed: {}", start, reset.Complaint());
  }
  // A commit that the run wrote and amended or reset away is no more to be kept than the last one.
  IDs gone(withdrawal.Commits.begin(), withdrawal.Commits.end());
  const Result<ObjectStore> now =
      before ? NoteObjects(ctx, checkout) : Error("it was not noted before the run");
  if (now) gone.merge(WrittenSince(*before, *now));
  IDs made(withdrawal.Commits.begin(), withdrawal.Commits.end());
  ForgetInReflog(ctx, *this, checkout, "HEAD", gone, made);
  if (!branch.empty()) ForgetInReflog(ctx, *this, checkout, "refs/heads/" + branch, gone, made);
  if (gone.contains(orig)) made.insert(orig);
  ForgetInScratch(ctx, *this, checkout, orig, gone);

  if (!now) {
    withdrawal.Kept = "what the run wrote into the object store is not known: " + now.error().Message();
  } else {
    withdrawal.Kept = RemoveWrittenObjects(ctx, *this, checkout,
                                           {.Before = *before, .Now = *now, .Commits = made, .Start = start});
  }
  if (withdrawal.Kept.empty()) {
    const size_t left = std::ranges::count_if(withdrawal.Commits, [&](const std::string& commit) {
      return RunAt(ctx, checkout, {"cat-file", "-e", commit}).OK();
    });
    if (left > 0) withdrawal.Kept = fmt::format("{} of them are still in the object store", left);
  }
  return withdrawal;
}

}  // namespace qv::gitops
