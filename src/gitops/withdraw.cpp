#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "gitops/git.h"
#include "gitops/ops.h"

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
  if (const GitResult reset = RunAt(ctx, checkout, {"reset", "-q", "--mixed", std::string(start), "--"});
      !reset.OK()) {
    return Errorf("git reset to {} failed: {}", start, reset.Complaint());
  }
  const std::set<std::string, std::less<>> gone(commits.begin(), commits.end());
  ForgetInReflog(ctx, *this, checkout, "HEAD", gone);
  if (!branch.empty()) ForgetInReflog(ctx, *this, checkout, "refs/heads/" + branch, gone);
  return commits;
}

}  // namespace qv::gitops
