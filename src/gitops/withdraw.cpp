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

// The refs of `now` that were not there in `before`, or that name something else than they did. A symbolic
// ref that was there is left to the ref that it stands for.
std::vector<std::string> ChangedRefs(const ObjectStore& before, const ObjectStore& now) {
  std::vector<std::string> changed;
  for (const auto& [name, tip] : now.Refs) {
    const auto was = before.Refs.find(name);
    if (was == before.Refs.end() || (was->second.Target.empty() && was->second != tip)) {
      changed.push_back(name);
    }
  }
  return changed;
}

// Those of `refs` that reach one of `commits`, also through a tag, or that name, themselves or through a tag,
// a tree or a file that the commits hold and `start` does not.
Result<IDs> Reaching(const Context& ctx, const Ops& ops, std::string_view checkout,
                     const std::vector<std::string>& refs, const IDs& commits, std::string_view start) {
  const IDs asked(refs.begin(), refs.end());
  Args contains{"for-each-ref", "--format=%(refname)"};
  for (const std::string& commit : commits) {
    contains.emplace_back("--contains");
    contains.emplace_back(commit);
  }
  contains.insert(contains.end(), refs.begin(), refs.end());
  const GitResult listed = ops.RunAt(ctx, checkout, contains);
  if (!listed.OK()) return Errorf("git for-each-ref --contains failed: {}", listed.Message());
  IDs reaching;
  for (const std::string_view name : SplitTrimmed(listed.Stdout, "\n")) {
    if (asked.contains(name)) reaching.emplace(name);
  }

  Args typed{"for-each-ref", "--format=%(refname) %(objecttype) %(objectname) %(*objecttype) %(*objectname)"};
  typed.insert(typed.end(), refs.begin(), refs.end());
  const GitResult shown = ops.RunAt(ctx, checkout, typed);
  if (!shown.OK()) return Errorf("git for-each-ref failed: {}", shown.Message());
  std::optional<IDs> held;
  // The fields of a ref that is no tag end in two empty ones.
  for (const std::string_view line : Split(shown.Stdout, "\n")) {
    const std::vector<std::string_view> fields = Split(line, " ");
    if (fields.size() != 5 || !asked.contains(fields[0]) || reaching.contains(fields[0])) continue;
    const bool tag = fields[1] == "tag";
    const std::string_view type = tag ? fields[3] : fields[1];
    if (type != "tree" && type != "blob") continue;
    if (!held) held = TRY(ReachedSince(ctx, ops, checkout, commits, start));
    if (held->contains(tag ? fields[4] : fields[2])) reaching.emplace(fields[0]);
  }
  return reaching;
}

// Takes out each ref that the run made or moved onto what it withdraws, and drops from the reflog of one that
// is put back the entries that moved it there. Adds what each of them named to `made`, for a tag that the run
// wrote is its own to remove too.
void UndoRefs(const Context& ctx, const Ops& ops, std::string_view checkout, const ObjectStore& before,
              const ObjectStore& now, const IDs& gone, IDs& made, std::string_view start,
              Withdrawal& withdrawal) {
  const std::vector<std::string> changed = ChangedRefs(before, now);
  if (changed.empty() || made.empty()) return;
  const Result<IDs> reaching = Reaching(ctx, ops, checkout, changed, made, start);
  if (!reaching) {
    withdrawal.RefsLeft.push_back("the refs that the run made are not known: " + reaching.error().Message());
    return;
  }
  for (const std::string& name : *reaching) {
    const RefTip& tip = now.Refs.find(name)->second;
    const auto was = before.Refs.find(name);
    const bool put_back = was != before.Refs.end();
    Args args{"update-ref", "--no-deref"};
    if (put_back) {
      args.insert(args.end(), {name, was->second.Object});
    } else {
      args.insert(args.end(), {"-d", name});
    }
    // A symbolic ref is taken whatever it stands for; any other only if it has not moved since.
    if (tip.Target.empty()) args.emplace_back(tip.Object);
    if (const GitResult updated = ops.RunAt(ctx, checkout, args); !updated.OK()) {
      withdrawal.RefsLeft.push_back(fmt::format("{}: {}", name, updated.Message()));
      continue;
    }
    made.insert(tip.Object);
    if (put_back) {
      IDs dropped;
      ForgetInReflog(ctx, ops, checkout, name, gone, dropped);
      withdrawal.RefsPutBack.push_back(name);
    } else {
      withdrawal.RefsRemoved.push_back(name);
    }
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
    UndoRefs(ctx, *this, checkout, *before, *now, gone, made, start, withdrawal);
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
