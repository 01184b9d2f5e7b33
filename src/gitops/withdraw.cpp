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
#include "gitops/run_boundary/git_records.h"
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
// ref that still stands for the same ref is left to that one.
std::vector<std::string> ChangedRefs(const ObjectStore& before, const ObjectStore& now) {
  std::vector<std::string> changed;
  for (const auto& [name, tip] : now.Refs) {
    const auto was = before.Refs.find(name);
    if (was == before.Refs.end() ||
        (was->second.Target.empty() ? was->second != tip : was->second.Target != tip.Target)) {
      changed.push_back(name);
    }
  }
  return changed;
}

// A ref of another worktree's own, which for-each-ref does not list.
bool OfAnotherWorktree(std::string_view name) {
  return name.starts_with("main-worktree/") || name.starts_with("worktrees/");
}

// Git makes a ref in another worktree's own space but will not delete one there, so its file goes, with its
// reflog, once it is seen to name still what it named. Git never packs these.
Status RemoveOfAnotherWorktree(const std::vector<RefSpace>& spaces, const std::string& name,
                               const RefTip& tip) {
  const auto space = std::ranges::find_if(
      spaces, [&](const RefSpace& space) { return !space.Prefix.empty() && name.starts_with(space.Prefix); });
  if (space == spaces.end()) return Errorf("no worktree of the repository keeps it");
  const std::string relative = name.substr(space->Prefix.size());
  const std::string held = Trim(TRY(os::ReadHeadBeneath(space->Dir, relative, 1024)));
  if (held != (tip.Target.empty() ? tip.Object : "ref: " + tip.Target)) return Errorf("it has moved since");
  // Git makes no link in a git folder: one on the way to either file is the agent's, and nothing is removed
  // through it.
  const auto unlink = [](const std::string& at) { return os::Remove(at); };
  TRY(TakeOutOnTheWay(space->Dir, relative, unlink));
  TRY(os::Remove(path::Join(space->Dir, relative)));
  const std::string logged = path::Join("logs", relative);
  TRY(TakeOutOnTheWay(space->Dir, logged, unlink));
  if (const std::string reflog = path::Join(space->Dir, logged); os::Lstat(reflog)) TRY(os::Remove(reflog));
  return {};
}

// Those of `refs` that reach one of `commits`, also through a tag, or that name, themselves or through a tag,
// a tree or a file that the commits hold and `start` does not.
Result<IDs> Reaching(const Context& ctx, const Ops& ops, std::string_view checkout,
                     const std::vector<std::string>& all, const IDs& commits, std::string_view start) {
  std::vector<std::string> refs;
  std::vector<std::string> others;
  for (const std::string& name : all) (OfAnotherWorktree(name) ? others : refs).push_back(name);
  const IDs asked(refs.begin(), refs.end());
  std::optional<IDs> held;
  const auto reached = [&]() -> Result<const IDs*> {
    if (!held) held = TRY(ReachedSince(ctx, ops, checkout, commits, start));
    return &*held;
  };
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
  // Each of another worktree's refs on its own: what it reaches that `start` does not, against what the
  // commits do.
  for (const std::string& name : others) {
    const GitResult walked =
        ops.RunAt(ctx, checkout,
                  {"rev-list", "--objects", "--no-object-names", name, "--not", std::string(start), "--"});
    if (!walked.OK()) return Errorf("git rev-list {} failed: {}", name, walked.Message());
    const IDs* held_now = TRY(reached());
    for (const std::string_view line : SplitTrimmed(walked.Stdout, "\n")) {
      if (held_now->contains(line)) {
        reaching.insert(name);
        break;
      }
    }
  }
  if (refs.empty()) return reaching;

  Args typed{"for-each-ref", "--format=%(refname) %(objecttype) %(objectname) %(*objecttype) %(*objectname)"};
  typed.insert(typed.end(), refs.begin(), refs.end());
  const GitResult shown = ops.RunAt(ctx, checkout, typed);
  if (!shown.OK()) return Errorf("git for-each-ref failed: {}", shown.Message());
  // The fields of a ref that is no tag end in two empty ones.
  for (const std::string_view line : Split(shown.Stdout, "\n")) {
    const std::vector<std::string_view> fields = Split(line, " ");
    if (fields.size() != 5 || !asked.contains(fields[0]) || reaching.contains(fields[0])) continue;
    const bool tag = fields[1] == "tag";
    const std::string_view type = tag ? fields[3] : fields[1];
    if (type != "tree" && type != "blob") continue;
    if (TRY(reached())->contains(tag ? fields[4] : fields[2])) reaching.emplace(fields[0]);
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
  Result<IDs> reaching = Reaching(ctx, ops, checkout, changed, made, start);
  if (!reaching) {
    withdrawal.RefsLeft.push_back("the refs that the run made are not known: " + reaching.error().Message());
    return;
  }
  // A replacement names no commit of the run's, yet shows git another object in the place of one, such as a
  // clean file for the refused one: each that the run made or moved goes with the rest.
  for (const std::string& name : changed) {
    if (name.starts_with("refs/replace/")) reaching->insert(name);
  }
  std::optional<std::vector<RefSpace>> spaces;
  for (const std::string& name : *reaching) {
    const RefTip& tip = now.Refs.find(name)->second;
    const auto was = before.Refs.find(name);
    const bool put_back = was != before.Refs.end();
    if (!put_back && OfAnotherWorktree(name)) {
      if (!spaces) spaces = RefSpaces(ctx, ops, checkout);
      if (const Status gone_now = RemoveOfAnotherWorktree(*spaces, name, tip); !gone_now) {
        withdrawal.RefsLeft.push_back(fmt::format("{}: {}", name, gone_now.error().Message()));
        continue;
      }
      if (!tip.Object.empty()) made.insert(tip.Object);
      withdrawal.RefsRemoved.push_back(name);
      continue;
    }
    Args args;
    if (put_back && !was->second.Target.empty()) {
      args = {"symbolic-ref", name, was->second.Target};
    } else {
      args = {"update-ref", "--no-deref"};
      if (put_back) {
        args.insert(args.end(), {name, was->second.Object});
      } else {
        args.insert(args.end(), {"-d", name});
      }
      // A symbolic ref is taken whatever it stands for; any other only if it has not moved since.
      if (tip.Target.empty()) args.emplace_back(tip.Object);
    }
    if (const GitResult updated = ops.RunAt(ctx, checkout, args); !updated.OK()) {
      withdrawal.RefsLeft.push_back(fmt::format("{}: {}", name, updated.Message()));
      continue;
    }
    if (!tip.Object.empty()) made.insert(tip.Object);
    if (put_back) {
      IDs dropped;
      ForgetInReflog(ctx, ops, checkout, name, gone, dropped);
      withdrawal.RefsPutBack.push_back(name);
    } else {
      withdrawal.RefsRemoved.push_back(name);
    }
  }
}

// Whether a line of a reflog moved its ref from or to one of `gone`.
bool NamesAny(std::string_view reflog, const IDs& gone) {
  for (const std::string_view line : Split(reflog, "\n")) {
    const std::vector<std::string_view> fields = Split(line, " ");
    if (fields.size() >= 2 && (gone.contains(fields[0]) || gone.contains(fields[1]))) return true;
  }
  return false;
}

// The largest reflog that is read to find what it names.
constexpr size_t kMaxReflog = 64 << 20;

// Drops, from every reflog of every worktree of the repository, the entries that moved a ref to one of
// `gone`: a ref that the run moved there and back again, or another worktree's HEAD, keeps it as surely as a
// branch. Names each reflog that lost some, and each that could not be read.
void ForgetInEveryReflog(const Context& ctx, const Ops& ops, std::string_view checkout, const IDs& gone,
                         IDs& made, Withdrawal& withdrawal) {
  for (const RefSpace& space : RefSpaces(ctx, ops, checkout)) {
    const std::string logs = path::Join(space.Dir, "logs");
    if (!os::IsDir(logs)) continue;
    std::vector<std::string> names;
    const Status walked = os::Walk(logs, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
      if (!entry.IsRegular()) return os::WalkStep::kContinue;
      const bool own = IsWorktreeRef(entry.Relative);
      // Another worktree's folder holds no reflog of a shared ref that git reads.
      if (!space.Shared && !own) return os::WalkStep::kContinue;
      const Result<std::string> content = os::ReadFileBeneath(logs, entry.Relative, kMaxReflog);
      const std::string name = (own ? space.Prefix : "") + entry.Relative;
      if (!content) {
        withdrawal.RefsLeft.push_back(fmt::format("the reflog of {}: {}", name, content.error().Message()));
      } else if (NamesAny(*content, gone)) {
        names.push_back(name);
      }
      return os::WalkStep::kContinue;
    });
    if (!walked)
      withdrawal.RefsLeft.push_back(fmt::format("the reflogs in {}: {}", logs, walked.error().Message()));
    for (const std::string& name : names) {
      IDs dropped;
      ForgetInReflog(ctx, ops, checkout, name, gone, dropped);
      if (dropped.empty()) continue;
      made.merge(dropped);
      withdrawal.ReflogsTrimmed.push_back(name);
    }
  }
  std::ranges::sort(withdrawal.ReflogsTrimmed);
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
    ForgetInEveryReflog(ctx, *this, checkout, gone, made, withdrawal);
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
