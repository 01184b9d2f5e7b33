/*
 * Carries out the repository panel's requests by running git in one checkout: status, diff,
 * commit, push, sync, discard and stash. Each request binds its context, its Ops and a folder in a
 * Panel and sends its commands through that. Requests that take file paths first move to the top
 * of the checkout, as paths count from there. Nothing is kept between calls, and nothing is rolled
 * back: what earlier steps staged, fetched or restored stays when a later one fails.
 */
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "gitops/embedded.h"
#include "gitops/identity.h"
#include "gitops/ops.h"
#include "os/fs.h"
#include "vault/redactor.h"
#include "vault/safe_text.h"

namespace qv::gitops {
namespace {

// Passed to the porcelain parser, whose Truncated flag is handed on in the status.
constexpr size_t kMaxFiles = 2000;

// In characters.
constexpr size_t kDiffLimit = 262'144;
constexpr size_t kReadErrorLimit = 300;
constexpr size_t kWriteErrorLimit = 400;
// For Transcript, which quotes stderr and stdout together.
constexpr size_t kOutputErrorLimit = 600;
constexpr size_t kOutputLimit = 2000;

// The checkout that one request of the panel works on.
struct Panel {
  // Both are references, so a Panel must not outlive the call that made it.
  const Context& Ctx;
  const Ops& Git;
  std::string Folder;

  // The status names files from the top of the checkout, while other commands read a path from where they
  // run.
  static Panel AtTop(const Context& ctx, const Ops& ops, std::string_view folder) {
    // For a folder "repo/src" git answers "repo", so the status path "src/a.txt" is found at
    // "repo/src/a.txt" and not at "repo/src/src/a.txt". When git fails, the given folder stands.
    const GitResult top = ops.RunAt(ctx, folder, {"rev-parse", "--show-toplevel"});
    // Only the line end is cut, because a folder's name may itself end in a space.
    return {ctx, ops, std::string(top.OK() ? TrimSuffix(top.Stdout, "\n") : folder)};
  }

  GitResult Run(const Args& args) const { return Git.RunAt(Ctx, Folder, args); }

  // A file may be called "*.txt".
  static Args Literally(const Args& command, std::span<const std::string> paths) {
    // This is an option of git itself, so it has to come before the subcommand.
    Args args{"--literal-pathspecs"};
    AppendAll(args, command);
    // With no paths git applies many commands to everything, so a caller must have settled before
    // what an empty list means.
    return paths.empty() ? args : WithPaths(std::move(args), paths);
  }

  // Under the checkout's own identity, or the agent's when it has none.
  GitResult RunAsAuthor(const Args& args) const {
    // The second run happens only when git refused for want of an identity; any other failure is
    // returned as it is.
    const GitResult own = Run(args);
    return LacksIdentity(own) ? Run(AsAgent(Git, args)) : own;
  }

  // A short name such as "origin/main". Callers take an empty answer to mean that there is no
  // upstream.
  std::string Upstream() const {
    return Run({"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"}).Answer();
  }
};

// All that git said, or the error that quotes it.
Result<std::string> Transcript(std::string_view label, const GitResult& result) {
  if (result.Err) return Errorf("git {} failed: {}", label, *result.Err);
  // Push and fetch report on stderr even when they succeed, so both streams count. A silent
  // success gives an empty text.
  std::string output = Trim(result.Stderr + '\n' + result.Stdout);
  if (!result.OK()) return Errorf("git {} failed: {}", label, vault::Excerpt(output, kOutputErrorLimit));
  return output;
}

// The label serves the message only and need not be the command that ran: Stageable reports a
// failed "ls-files" as "add".
Status Check(std::string_view label, const GitResult& result, size_t limit) {
  if (!result.OK()) return Errorf("git {} failed: {}", label, vault::Excerpt(result.Complaint(), limit));
  return {};
}

struct Presence {
  std::vector<std::string> Present;
  std::vector<std::string> Gone;
};

// Looks at the link itself and not at its target, so a dangling symlink counts as present. The
// paths must count from the panel's folder.
Presence ByPresence(const Panel& panel, std::span<const std::string> paths) {
  Presence sorted;
  for (const std::string& file : paths) {
    (os::Lstat(path::Join(panel.Folder, file)) ? sorted.Present : sorted.Gone).push_back(file);
  }
  return sorted;
}

// "git add" rejects a path that is neither in the working tree nor in the index, such as the old path of a
// staged move. That needs no staging anyway.
Result<std::vector<std::string>> Stageable(const Panel& panel, std::span<const std::string> paths) {
  auto [present, gone] = ByPresence(panel, paths);
  // This return is needed: without paths, "ls-files" would list the whole index.
  if (gone.empty()) return present;
  // Names the missing files that the index still has. After a staged move of a.txt to b.txt it
  // prints nothing for a.txt, which is dropped; an a.txt that was merely deleted is printed, and
  // "add -A" then stages its deletion.
  const GitResult indexed = panel.Run(Panel::Literally({"ls-files", "-z"}, gone));
  TRY(Check("add", indexed, kWriteErrorLimit));
  AppendAll(present, SplitNul(indexed.Stdout));
  return present;
}

// Chooses where a branch without an upstream goes. "fork" and "origin" give "origin", "fork" alone
// gives "fork", and "fork" with "backup" is an error, since neither is the obvious one.
Result<std::string> PushRemote(const Panel& panel) {
  const GitResult listed = panel.Run({"remote"});
  if (!listed.OK()) return Error("could not list remotes");
  const std::vector<std::string_view> remotes = Fields(listed.Stdout);
  if (Contains(remotes, "origin")) return std::string("origin");
  if (remotes.size() == 1) return std::string(remotes.front());
  if (remotes.empty()) return Error("this repository has no remote to push to");
  return Error(
      "the branch has no upstream and there is no 'origin' remote — set one with `git push -u <remote> "
      "<branch>`");
}

Result<std::string> PullIfTracking(const Panel& panel) {
  if (panel.Git.CurrentBranch(panel.Ctx, panel.Folder).empty()) {
    return std::string("HEAD is detached — fetched only");
  }
  if (panel.Upstream().empty()) return std::string("The branch has no upstream — fetched only");
  // "--no-rebase" overrides a pull.rebase setting, and "--ff-only" fails when the branches have
  // diverged, so local commits are neither rewritten nor merged.
  return Transcript("pull", panel.Run({"pull", "--ff-only", "--no-rebase"}));
}

// Takes index and working tree back to HEAD. A tracked file that HEAD lacks, such as a newly added
// one, is removed by that.
Status Restore(const Panel& panel, std::span<const std::string> paths) {
  if (paths.empty()) return {};
  const GitResult head = panel.Run({"rev-parse", "--verify", "-q", "HEAD"});
  // Only git's own word that there is no commit yet may lead to removing the files.
  const Args command = head.OK() || head.Err ? Args{"restore", "--source=HEAD", "--staged", "--worktree"}
                                             : Args{"rm", "-r", "-f", "-q"};
  return Check(command.front().Text, panel.Run(Panel::Literally(command, paths)), kWriteErrorLimit);
}

// A file that has since taken a moved file's place was not selected, so it stays, as a change.
Status RestoreMoveSources(const Panel& panel, std::span<const std::string> paths) {
  // If a.txt was moved to b.txt and a new a.txt written since, only the index entry of a.txt goes
  // back to HEAD and the new file stays. A source path that is still vacant gets its file back,
  // too.
  const auto [taken, vacant] = ByPresence(panel, paths);
  TRY(Restore(panel, vacant));
  if (taken.empty()) return {};
  const GitResult unstaged = panel.Run(Panel::Literally({"restore", "--source=HEAD", "--staged"}, taken));
  return Check("restore", unstaged, kWriteErrorLimit);
}

Result<std::string> Clean(const Panel& panel, std::span<const std::string> paths) {
  // Without paths, "clean -f -d" would delete every untracked file below the folder.
  if (paths.empty()) return std::string();
  const GitResult cleaned = panel.Run(Panel::Literally({"clean", "-f", "-d"}, paths));
  TRY(Check("clean", cleaned, kWriteErrorLimit));
  return vault::Excerpt(cleaned.Answer(), kOutputLimit);
}

// Git stores a stash as commits, so it may need an identity, hence RunAsAuthor.
Result<std::string> Stash(const Panel& panel, std::string_view label, const Args& args) {
  TRY(panel.Git.AssertLocalGitRepo(panel.Ctx, panel.Folder));
  return vault::Excerpt(TRY(Transcript(label, panel.RunAsAuthor(args))), kOutputLimit);
}

}  // namespace

Result<WorkingStatus> Ops::ReadWorkingStatus(const Context& ctx, std::string_view folder) const {
  TRY(AssertLocalGitRepo(ctx, folder));
  const Panel panel{ctx, *this, std::string(folder)};
  // "-z" gives names unquoted, and "--untracked-files=all" lists the files in a new folder one by
  // one instead of naming just the folder.
  const GitResult porcelain = panel.Run({"status", "--porcelain=v1", "-z", "--untracked-files=all"});
  TRY(Check("status", porcelain, kReadErrorLimit));

  ChangeList changes = ParsePorcelainZ(porcelain.Stdout, kMaxFiles);
  WorkingStatus status{.Branch = CurrentBranch(ctx, folder),
                       .Head = panel.Run({"rev-parse", "--short", "HEAD"}).Answer(),
                       .Files = std::move(changes.Files),
                       .Truncated = changes.Truncated,
                       .Stashes = std::ssize(SplitTrimmed(panel.Run({"stash", "list"}).Answer(), "\n"))};
  status.Detached = status.Branch.empty();
  if (!status.Detached) status.Upstream = panel.Upstream();
  if (status.Upstream.empty()) return status;

  // The left side is the upstream: "2 3" means two commits that only it has, so Behind is 2, and
  // three that only HEAD has, so Ahead is 3. Without two numbers the status is still returned,
  // with its default counts.
  const auto counts = Fields(panel.Run({"rev-list", "--left-right", "--count", "@{u}...HEAD"}).Answer());
  if (counts.size() == 2) {
    status.Behind = ParseInt(counts[0]).value_or(0);
    status.Ahead = ParseInt(counts[1]).value_or(0);
  }
  return status;
}

Result<Diff> Ops::FileDiff(const Context& ctx, std::string_view folder, std::string_view file,
                           bool untracked) const {
  const Panel panel = Panel::AtTop(ctx, *this, folder);
  GitResult diff;
  if (untracked) {
    // Git for Windows knows this name, too. The exit code 1 says that the two differ.
    diff = panel.Run({"diff", "--no-index", "--no-color", "--", "/dev/null", Verbatim(file)});
    if (diff.ExitCode == 1) diff.ExitCode = 0;
  } else {
    const std::string paths[] = {std::string(file)};
    // Against HEAD, staged and unstaged changes show together.
    diff = panel.Run(Panel::Literally({"diff", "--no-color", "HEAD"}, paths));
    // Before the first commit there is no HEAD.
    if (!diff.OK()) diff = panel.Run(Panel::Literally({"diff", "--no-color", "--cached"}, paths));
  }
  TRY(Check("diff", diff, kReadErrorLimit));

  // Redacts before cutting, since a secret cut in two at the limit might no longer be recognised.
  // Truncated compares with the redacted text, so what redaction shortens does not count as cut.
  const std::string whole = vault::Redact(std::move(diff.Stdout)).Text;
  std::string text = Cap(whole, kDiffLimit);
  const bool truncated = text.size() < whole.size();
  return Diff{std::move(text), truncated};
}

Result<std::string> Ops::CommitWorkingTree(const Context& ctx, std::string_view folder,
                                           std::string_view message,
                                           std::span<const std::string> paths) const {
  if (IsBlank(message)) return Error("a commit message is required");
  const Panel panel = Panel::AtTop(ctx, *this, folder);
  const std::vector<std::string> to_stage = TRY(Stageable(panel, paths));
  if (paths.empty()) {
    const std::vector<std::string> embedded = TRY(EmbeddedRepositories(ctx, *this, panel.Folder));
    TRY(Check("add", panel.Run(StageAllBut({}, embedded)), kWriteErrorLimit));
  } else if (!to_stage.empty()) {
    // Reached only with something to stage, as "add -A" without paths would take in the whole
    // checkout.
    TRY(Check("add", panel.Run(Panel::Literally({"add", "-A"}, to_stage)), kWriteErrorLimit));
  }

  // Given paths, git commits just those and leaves other staged files out. It gets the caller's
  // list and not to_stage, so that the old path of a staged move is committed as deleted along
  // with the new one.
  const GitResult commit =
      panel.RunAsAuthor(Panel::Literally({"commit", "-m", Verbatim(Trim(message))}, paths));
  if (!commit.OK()) return Errorf("git commit failed: {}", Cap(commit.Message(), kWriteErrorLimit));
  return HeadRevision(ctx, panel.Folder);
}

Result<std::string> Ops::PushCurrentBranch(const Context& ctx, std::string_view folder) const {
  const std::string branch = CurrentBranch(ctx, folder);
  if (branch.empty()) return Error("HEAD is detached — check out a branch before pushing");
  const Panel panel{ctx, *this, std::string(folder)};
  Args push{"push"};
  // The first push records the upstream, so later ones are a bare "push", whose target the
  // checkout's configuration decides.
  if (panel.Upstream().empty()) {
    const std::string remote = TRY(PushRemote(panel));
    AppendAll(push, {"--set-upstream", remote, branch});
  }
  return vault::Excerpt(TRY(Transcript("push", panel.Run(push))), kOutputLimit);
}

Result<std::string> Ops::SyncCurrentBranch(const Context& ctx, std::string_view folder) const {
  const Panel panel{ctx, *this, std::string(folder)};
  // A failed fetch ends the sync before the branch is touched.
  const std::string fetched = TRY(Transcript("fetch", panel.Run({"fetch", "--all", "--prune"})));
  const std::string pulled = TRY(PullIfTracking(panel));
  return vault::Excerpt(Trim(fetched + '\n' + pulled), kOutputLimit);
}

Result<std::string> Ops::DiscardPaths(const Context& ctx, std::string_view folder,
                                      std::span<const FileChange> changes) const {
  if (changes.empty()) return Error("select the files to discard");
  TRY(AssertLocalGitRepo(ctx, folder));
  std::vector<std::string> tracked;
  std::vector<std::string> untracked;
  std::vector<std::string> moved_from;
  for (const FileChange& change : changes) {
    (change.Untracked ? untracked : tracked).push_back(change.Path);
    // The source of a copy is still there, with changes of its own that nobody selected.
    const bool copied = change.Index == "C" || change.Worktree == "C";
    // A move of a.txt to b.txt has Path b.txt and OrigPath a.txt: b.txt goes to tracked and is
    // removed, as HEAD lacks it, and a.txt has to be brought back separately.
    if (!change.Untracked && !copied && !change.OrigPath.empty()) moved_from.push_back(change.OrigPath);
  }

  const Panel panel = Panel::AtTop(ctx, *this, folder);
  TRY(Restore(panel, tracked));
  // Comes before the move sources, so that a selected untracked file in such a place is gone and
  // the source can return. Its error is held back until the end, because Restore has already
  // removed the moved files and their sources must still be put back.
  const Result<std::string> cleaned = Clean(panel, untracked);
  TRY(RestoreMoveSources(panel, moved_from));
  return cleaned;
}

Result<std::string> Ops::StashPush(const Context& ctx, std::string_view folder) const {
  return Stash({ctx, *this, std::string(folder)}, "stash push", {"stash", "push", "--include-untracked"});
}

// When the pop runs into conflicts git reports a failure and keeps the stash entry.
Result<std::string> Ops::StashPop(const Context& ctx, std::string_view folder) const {
  return Stash({ctx, *this, std::string(folder)}, "stash pop", {"stash", "pop"});
}

}  // namespace qv::gitops
