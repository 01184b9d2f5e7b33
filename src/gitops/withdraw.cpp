#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "gitops/git.h"
#include "gitops/ops.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

// Drops the entries of `ref`'s reflog that moved it to one of `gone`, the newest first so that the numbers of
// the entries still to drop stay as they were. The entry after a dropped one then starts where the one before
// it ended.
void ForgetInReflog(const Context& ctx, const Ops& ops, std::string_view checkout, const std::string& ref,
                    const std::set<std::string, std::less<>>& gone) {
  const GitResult listed = ops.RunAt(ctx, checkout, {"log", "-g", "--format=%H", ref, "--"});
  if (!listed.OK()) return;  // No reflog.
  const std::vector<std::string> entries = SplitTrimmed(listed.Stdout, "\n");
  for (size_t i = entries.size(); i-- > 0;) {
    if (!gone.contains(entries[i])) continue;
    const GitResult dropped =
        ops.RunAt(ctx, checkout, {"reflog", "delete", "--rewrite", fmt::format("{}@{{{}}}", ref, i)});
    if (!dropped.OK()) {
      ops.Log.Warn("could not drop a reflog entry", {{"ref", ref}, {"err", dropped.Complaint()}});
    }
  }
}

// A reset leaves the commit it came from in ORIG_HEAD, and the last commit's message stays in COMMIT_EDITMSG
// as written: neither may keep what was withdrawn. ORIG_HEAD gets back what it named before, if that stays.
void ForgetInScratch(const Context& ctx, const Ops& ops, std::string_view checkout, const std::string& orig,
                     const std::set<std::string, std::less<>>& gone) {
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

Result<std::vector<std::string>> Ops::WithdrawCommits(const Context& ctx, std::string_view checkout,
                                                      std::string_view start) const {
  TRY(RefuseOptionLike("start revision", start));
  const GitResult listed = RunAt(ctx, checkout, {"rev-list", "HEAD", "^" + std::string(start), "--"});
  if (!listed.OK()) return Errorf("could not list the commits after {}: {}", start, listed.Complaint());
  std::vector<std::string> commits;
  for (std::string& commit : SplitTrimmed(listed.Stdout, "\n")) {
    if (!commit.empty()) commits.push_back(std::move(commit));
  }
  if (commits.empty()) return commits;

  const std::string branch = CurrentBranch(ctx, checkout);
  const std::string orig = RunAt(ctx, checkout, {"rev-parse", "-q", "--verify", "ORIG_HEAD"}).Answer();
  if (const GitResult reset = RunAt(ctx, checkout, {"reset", "-q", "--mixed", std::string(start), "--"});
      !reset.OK()) {
    return Errorf("git reset to {} failed: {}", start, reset.Complaint());
  }
  const std::set<std::string, std::less<>> gone(commits.begin(), commits.end());
  ForgetInReflog(ctx, *this, checkout, "HEAD", gone);
  if (!branch.empty()) ForgetInReflog(ctx, *this, checkout, "refs/heads/" + branch, gone);
  ForgetInScratch(ctx, *this, checkout, orig, gone);
  return commits;
}

}  // namespace qv::gitops
