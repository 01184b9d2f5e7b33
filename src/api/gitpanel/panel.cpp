/*
 * Answers the git panel's requests for one checkout: a handler takes a Panel, runs git through it
 * and turns the result into JSON. Handlers that are given paths first read the working status and
 * look the paths up in it, and git then works on the entries found. A git error is redacted and
 * ends the handler, so the log lines after a change are written only when git has succeeded.
 * Whether the repository may be changed at all is settled in the routes, before a handler runs.
 */
#include "api/gitpanel/panel.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "api/redacted.h"
#include "base/text.h"
#include "gitops/git_folder.h"
#include "gitops/provider.h"
#include "platform/config/config.h"
#include "vault/redactor.h"

namespace qv::api::gitpanel {
namespace {

using gitops::FileChange;

// Discard refuses an empty list, whereas in a CommitBody it stands for every change.
struct DiscardBody {
  std::vector<std::string> Paths;

  static void Fields(auto& self, auto&& field) { field("paths", self.Paths); }
};

struct CommitBody {
  std::string Message;
  std::vector<std::string> Paths;  // None means every change.

  static void Fields(auto& self, auto&& field) {
    field("message", self.Message);
    field("paths", self.Paths);
  }
};

// Answers 502 when git cannot read the checkout, which tells that failure apart from a bad
// request.
Result<gitops::WorkingStatus> ReadStatus(const Panel& panel) {
  return OrRedacted(panel.Git.ReadWorkingStatus(panel.Ctx, panel.Path), 502);
}

// Matches the whole path against the current name, so a rename is found under its new path and not
// its old one. The pointer leads into status.Files and is valid only as long as that status lives.
const FileChange* FindChange(const gitops::WorkingStatus& status, std::string_view path) {
  const auto found = std::ranges::find(status.Files, path, &FileChange::Path);
  return found == status.Files.end() ? nullptr : &*found;
}

// Git gets only paths that it has just reported itself.
Result<std::vector<FileChange>> MatchChanges(const Panel& panel, std::span<const std::string> paths) {
  std::vector<FileChange> changes;
  // No paths give no changes and no git call. Commit relies on this to hand on an empty list.
  if (paths.empty()) return changes;
  const gitops::WorkingStatus status = TRY(ReadStatus(panel));
  for (const std::string& path : paths) {
    const FileChange* change = FindChange(status, path);
    // One outdated path refuses the whole request before git has changed anything, so a selection
    // is never carried out in part.
    if (change == nullptr) return DetailErr(409, "No longer changed: {} — refresh and try again", path);
    // Copied, because the status it points into ends with this function.
    changes.push_back(*change);
  }
  return changes;
}

// Tasks being verified count too: one running, one verifying and one done give 2. A failed query
// gives 0, so the status is still shown when the count cannot be had.
int64_t RunningTasks(const Panel& panel) {
  constexpr std::string_view kCount =
      "SELECT count(*) FROM tasks WHERE repo_id = $1 AND status IN ('running', 'verifying')";
  return panel.Pool.QueryOne<int64_t>(panel.Ctx, kCount, panel.Repo.ID).value_or(0);
}

// Git's output can carry a secret, for instance one printed by a hook on the remote, so it is
// redacted before it becomes the message.
httpapi::Response Done(std::string_view output, json::Object answer = {}) {
  answer.Merge({{"ok", true}, {"message", vault::Redact(output).Text}});
  return WriteJSON(200, answer);
}

}  // namespace

gitops::Ops GitPanelOps(const Deps& deps) {
  // One snapshot serves all the fields, so a reload in between cannot mix old and new settings.
  // The routes call this for each request, which is how a reload takes effect.
  const auto settings = config::Current();
  gitops::Ops git;
  git.WorktreeDir = settings->WorktreeRoot();
  git.BareRepoDir = settings->BareRepoDir();
  git.GitUserEmail = settings->GitUserEmail;
  git.GitUserName = settings->GitUserName;
  git.GitSSLNoVerify = settings->GitSSLNoVerify;
  git.Log = deps.Log;
  return git;
}

Reply ShowStatus(const Panel& panel, const Request&) {
  const gitops::WorkingStatus status = TRY(ReadStatus(panel));
  // "writable" comes from the same provider check by which the routes refuse changes, so the two
  // agree.
  return WriteJSON(200, {{"repo_id", panel.Repo.ID},
                         {"name", panel.Repo.Name},
                         {"path", panel.Path},
                         {"writable", gitops::IsLocalProvider(panel.Repo.Provider)},
                         {"running_tasks", RunningTasks(panel)},
                         {"status", status}});
}

Reply ShowDiff(const Panel& panel, const Request& request) {
  const gitops::WorkingStatus status = TRY(ReadStatus(panel));
  const FileChange* change = FindChange(status, request.Query("path"));
  if (change == nullptr) return DetailErr(404, "That file has no changes in this checkout");
  const gitops::Diff diff =
      TRY(OrRedacted(panel.Git.FileDiff(panel.Ctx, panel.Path, change->Path, change->Untracked), 502));
  return WriteJSON(200, {{"path", change->Path}, {"diff", diff.Text}, {"truncated", diff.Truncated}});
}

Reply Commit(const Panel& panel, const Request& request) {
  const auto body = TRY(OrDetail(BindJSON<CommitBody>(request), 400, "Invalid JSON body"));
  const std::vector<FileChange> changes = TRY(MatchChanges(panel, body.Paths));
  std::vector<std::string> paths;
  for (const FileChange& change : changes) {
    paths.push_back(change.Path);
    // A rename is a new path and a removed one. Selecting new.txt, renamed from old.txt, passes
    // both; with new.txt alone the removal of old.txt would be left uncommitted.
    if (!change.OrigPath.empty()) paths.push_back(change.OrigPath);
  }
  // A blank message is refused here with 400. Empty paths commit every change.
  const std::string head =
      TRY(OrRedacted(panel.Git.CommitWorkingTree(panel.Ctx, panel.Path, body.Message, paths), 400));
  // "files" counts the paths passed to git: 2 for one rename, 0 for a commit of everything.
  panel.Git.Log.Info("git panel: committed",
                     {{"repo", panel.Repo.Name}, {"head", head}, {"files", paths.size()}});
  // The worker's git runs the repository's hooks only as an agent's run that was not sandboxed noted them,
  // so the operator is told of those that a commit here left out.
  const std::string common = panel.Git.CommonDir(panel.Ctx, panel.Path);
  // The commit already stands, so an unknown git folder only means that no hooks are reported.
  const std::vector<std::string> left_out =
      common.empty() ? std::vector<std::string>() : gitops::HooksLeftOut(common);
  if (left_out.empty()) return WriteJSON(200, {{"ok", true}, {"head", head}});
  const std::string note = fmt::format(
      "the repository's own hooks did not run for this commit: {} (the worker runs a repository's hooks only "
      "as they stood before an agent's run that was not sandboxed)",
      Join(left_out, ", "));
  panel.Git.Log.Warn("git panel: " + note, {{"repo", panel.Repo.Name}});
  return WriteJSON(200, {{"ok", true}, {"head", head}, {"note", note}});
}

Reply Push(const Panel& panel, const Request&) {
  const std::string output = TRY(OrRedacted(panel.Git.PushCurrentBranch(panel.Ctx, panel.Path), 502));
  panel.Git.Log.Info("git panel: pushed", {{"repo", panel.Repo.Name}});
  return Done(output);
}

Reply Sync(const Panel& panel, const Request&) {
  const std::string output = TRY(OrRedacted(panel.Git.SyncCurrentBranch(panel.Ctx, panel.Path), 502));
  panel.Git.Log.Info("git panel: synced", {{"repo", panel.Repo.Name}});
  // Read after the sync, so it is the revision that the sync led to.
  return Done(output, {{"head", panel.Git.HeadRevision(panel.Ctx, panel.Path)}});
}

Reply Discard(const Panel& panel, const Request& request) {
  const auto body = TRY(OrDetail(BindJSON<DiscardBody>(request), 400, "Invalid JSON body"));
  // Checked before anything else, so a missing selection is never taken for all files.
  if (body.Paths.empty()) return DetailErr(400, "Select the files to discard");
  const std::vector<FileChange> changes = TRY(MatchChanges(panel, body.Paths));
  // Gets the whole changes and not just their paths, since an untracked or renamed file is undone
  // differently from an edited one.
  const std::string output = TRY(OrRedacted(panel.Git.DiscardPaths(panel.Ctx, panel.Path, changes), 400));
  panel.Git.Log.Info("git panel: discarded", {{"repo", panel.Repo.Name}, {"files", changes.size()}});
  return Done(output);
}

Reply StashPush(const Panel& panel, const Request&) {
  const std::string output = TRY(OrRedacted(panel.Git.StashPush(panel.Ctx, panel.Path), 400));
  panel.Git.Log.Info("git panel: stash push", {{"repo", panel.Repo.Name}});
  return Done(output);
}

// With nothing stashed git fails, and the answer is 400.
Reply StashPop(const Panel& panel, const Request&) {
  const std::string output = TRY(OrRedacted(panel.Git.StashPop(panel.Ctx, panel.Path), 400));
  panel.Git.Log.Info("git panel: stash pop", {{"repo", panel.Repo.Name}});
  return Done(output);
}

}  // namespace qv::api::gitpanel
