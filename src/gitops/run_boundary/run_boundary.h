#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sandbox/sandbox.h"

// Where an agent's run ends and the worker begins. A run writes its worktree and every repository nested in
// it, the git folder that is its checkout's own, new objects in a store of its own beside its repository's,
// its own task branch with its reflog, and its own session and result folders (RunBoundary). The worker takes
// from all that only what it holds itself: the remote's address that it set the repository up with
// (held_remotes.h), the git folders that it noted before the run (gitops/pinned_folders.h), of the run's
// objects those that its branch and index need, each found to be what its id says (TakeBackBranch), and the
// bytes of the objects it sends. Everything else below a repository's git folders is the operator's, or
// another task's, and stays as it was noted: the configuration's keys that name a program or a destination,
// the hooks, the attributes, the records of where each repository lies, and no link or pipe
// (special_entries.h). The guards ask here what that is.
namespace qv::gitops {

// A file below a git folder, by what it is to the worker's git.
enum class GitFile {
  kWork,      // What git writes as it works: objects, refs, reflogs, the index and HEAD.
  kSettings,  // A configuration file, whose settings are told apart one by one.
  kProgram,   // A hook or the attributes, which name what git runs: kept and put back whole.
  kRecord,  // Where the repository lies, whose objects it borrows and what history its commits have: kept and
            // put back whole.
};

// `name` is "/"-separated, below the git folder that it belongs to.
GitFile GitFileOf(std::string_view name);

// The files of each kind that git reads by name in a git folder; the hooks folder is read whole.
inline constexpr std::string_view kSettingFiles[] = {"config", "config.worktree"};
// A checkout's git folder, or a file that names it, at the top of its working tree.
inline constexpr std::string_view kDotGit = ".git";
// The record of a git folder that names the common folder whose refs, objects and settings it shares, and
// that of a linked worktree's folder that names the ".git" of its working tree.
inline constexpr std::string_view kCommonDirRecord = "commondir";
inline constexpr std::string_view kGitdirRecord = "gitdir";
inline constexpr std::string_view kRecordFiles[] = {kCommonDirRecord, kGitdirRecord};
inline constexpr std::string_view kHooks = "hooks";
// The attributes of a common folder, which name the filters and diff drivers that git runs for each path.
inline constexpr std::string_view kAttributes = "info/attributes";
// The graft file of a common folder, which gives commits other parents than they hold: the operator's git
// shows another history than the store holds, as a replacement would.
inline constexpr std::string_view kGrafts = "info/grafts";
// The files of a common folder that name other repositories' object stores, whose objects git then reads,
// commits on and pushes as the repository's own.
inline constexpr std::string_view kAlternates[] = {"objects/info/alternates", "objects/info/http-alternates"};

// Whether git opens `name` in the git folder of each command that works there, and so would wait on a pipe or
// write through a link in its place: the index, and a shared index that a split one is split from.
bool IsIndexFile(std::string_view name);

// Whether a ref, named as its own worktree names it, is that worktree's own: HEAD, and those that git keeps
// for bisecting, rebasing and a worktree's own use, in these folders. Every other ref of a repository is
// shared.
bool IsWorktreeRef(std::string_view name);
inline constexpr std::string_view kWorktreeRefFolders[] = {"refs/bisect", "refs/worktree", "refs/rewritten"};

// The folder of the task branches in a common git folder, and that of their reflogs: a run writes its own
// branch there alone.
inline constexpr std::string_view kTaskBranches = "refs/heads/agent";
inline constexpr std::string_view kTaskBranchLogs = "logs/refs/heads/agent";

// The git folders below the common git folder `common`, each by its name there: the records of the linked
// worktrees ("worktrees/<id>") and the git folders of the submodules ("modules/<name>", and theirs below
// them), of the main worktree and of each linked one ("worktrees/<id>/modules/<name>"). The operator's git in
// those checkouts finds its repository and its set-up there. Each holds a HEAD; found by listing folders
// alone, through no link.
std::vector<std::string> GitFoldersBelow(std::string_view common);

// Whether `below`, named as GitFoldersBelow names them, is a submodule's git folder, which has hooks,
// attributes and an object store of its own, or a worktree's record, which shares those of the common folder.
bool IsSubmoduleGitFolder(std::string_view below);
bool IsWorktreeRecord(std::string_view below);

// The keys of a repository's own configuration, as git prints them, that the worker's git takes only as the
// operator's settings noted before a run: those that name a program, decide whom git trusts to be a remote
// or where it sends, or turn signing on. A regular expression, for git and for Regex alike. Checked against
// git-config(1) of git 2.39; uploadpack.packObjectsHook is not among them, since git itself ignores it in a
// repository's own files.
inline constexpr std::string_view kOperatorsKeys =
    R"(^(core\.(sshcommand|askpass|editor|pager|gitproxy|alternaterefscommand)|sequence\.editor|pager\..+)"
    R"(|credential\.(.+\.)?helper|gpg\.(.+\.)?program|gpg\.ssh\.defaultkeycommand|diff\.external)"
    R"(|diff\..+\.(textconv|command)|filter\..+\.(clean|smudge|process)|merge\..+\.driver)"
    R"(|remote\..+\.(uploadpack|receivepack))"
    // And those that decide whom git trusts to be the remote, which the worker's token reaches, where it
    // sends, and whether it signs, which starts a program of the operator's that a planted key would fail.
    R"(|http\.(.+\.)?(proxy|sslverify|sslcainfo|sslcapath|pinnedpubkey|curloptresolve)|remote\..+\.proxy)"
    R"(|url\..+\.(insteadof|pushinsteadof)|remote\..+\.(url|pushurl)|remotes\..+|(commit|tag|push)\.gpgsign)"
    R"(|branch\..+\.(remote|pushremote)|remote\.pushdefault)$)";

// Of those, the keys that say where git sends what goes to a remote found by its name, or which remotes a
// name stands for.
bool IsRemoteAddressKey(std::string_view key);
// The remote that a command which names none takes: a branch's own, its push remote, or the default push
// remote.
bool IsUpstreamKey(std::string_view key);
// Any key that changes where git sends: those two, and a rewrite of the remote's address.
bool ChangesWhereGitSends(std::string_view key);
// The keys that name the authorities, or the key, that a host's certificate is checked against, in general or
// for one URL. Like those that change where git sends, they start nothing and are undone with the run, so
// they count as a run's only while one is under way.
bool ChangesWhomGitTrusts(std::string_view key);

// Whether `git_dir` and `common`, as git found them for the working tree `top`, are that tree's own rather
// than folders that a file in the tree names, which the run may have written: the ".git" folder at the top,
// or the record of a linked worktree in its repository's git folder, which points back at the tree's ".git".
bool AreOwnGitFolders(const std::string& top, const std::string& git_dir, const std::string& common);

// The task branch of a shared mirror that a run writes in a folder of its own.
struct RunBranch {
  std::string CommonDir;
  std::string Ref;  // "refs/heads/agent/…"
  std::string Tip;  // As the run began.
  // Where the run writes the branch: `File` below `Root`, a folder that the run cannot replace by a link.
  std::string Root;
  std::string File;
  // The object store that the run writes in place of the mirror's, which it reads from there, and the git
  // folder of its worktree, whose index names what the run staged.
  std::string Store;
  std::string GitDir;
};

// What a run may write of the git folders of one checkout (see GitFoldersOfRun).
struct RunGitFolders {
  std::vector<std::string> Write;
  // Readable, and written only where Write or Shown opens it again.
  std::vector<std::string> Read;
  std::vector<sandbox::ShownFolder> Shown;
  std::optional<RunBranch> Branch;
};

// The places that a run may write, drawn before it begins from what the worker holds: the run's own folders,
// which it writes whole (its worktree, the other checkouts that it is given, its session, result,
// attachment and temporary folders), and of each checkout's git folders what GitFoldersOfRun gives it. A
// sandbox opens these to the run and no other.
class RunBoundary {
 public:
  void AddOwnFolder(std::string folder);
  void AddGitFolders(RunGitFolders folders);

  // Those of the folders that the run may write that are there, each absolute.
  std::vector<std::string> Writable() const;
  // Those of its git folders that it may only read, but where Writable or Shown opens them again.
  std::vector<std::string> ReadOnly() const;
  // The folders that it writes in place of one of those.
  const std::vector<sandbox::ShownFolder>& Shown() const { return shown_; }
  // The task branches that it writes in folders of its own, which the worker takes back once it has ended
  // (see TakeBackBranch).
  const std::vector<RunBranch>& Branches() const { return branches_; }

 private:
  std::vector<std::string> write_;
  std::vector<std::string> read_;
  std::vector<sandbox::ShownFolder> shown_;
  std::vector<RunBranch> branches_;
};

}  // namespace qv::gitops
