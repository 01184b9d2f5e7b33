/*
 * Sorts names below a git folder and configuration keys by string tests alone, finds the git
 * folders below a common one by listing the disk, and checks that a tree's git folders are its
 * own. IsWorktreeRecord and IsSubmoduleGitFolder tell apart the names that GitFoldersBelow gives.
 * RunBoundary gathers folders through its two Add methods and looks at the disk only when Writable
 * or ReadOnly is called.
 */
#include "gitops/run_boundary/run_boundary.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

constexpr std::string_view kWorktreeRecords = "worktrees";
constexpr size_t kMaxGitdirRecord = 64 << 10;
constexpr std::string_view kSubmoduleFolders = "modules";
// Submodules nest, and a submodule's name may hold "/".
constexpr int kMaxSubmoduleDepth = 16;

bool NamedIn(std::string_view name, const auto& names) {
  return std::ranges::find(names, name) != std::end(names);
}

bool HoldsAHead(const std::string& folder) {
  const auto info = os::Lstat(folder);
  return info && info->IsDir() && os::Lstat(path::Join(folder, "HEAD"));
}

// The submodules' git folders below `folder`, itself "modules" of a git folder or a folder of a submodule's
// name on the way.
void AddSubmoduleGitFolders(const std::string& folder, const std::string& below, int depth,
                            std::vector<std::string>& found) {
  // Depth counts folders listed, not submodules alone: "modules" is 0, and both a folder on the
  // way to a name and the "modules" of a submodule add one. This bounds the recursion in a tree
  // that a run may have shaped.
  if (depth > kMaxSubmoduleDepth) return;
  const auto entries = os::ReadDir(folder);
  if (!entries) return;
  for (const os::DirEntry& entry : *entries) {
    if (!entry.IsDir()) continue;
    const std::string at = path::Join(folder, entry.Name);
    const std::string name = below + "/" + entry.Name;
    // A HEAD marks a git folder, below which only "modules" is searched, so its objects and refs
    // are not walked. A folder without one is taken as part of a longer name: "modules/libs/zlib"
    // is found by way of "libs".
    if (HoldsAHead(at)) {
      found.push_back(name);
      AddSubmoduleGitFolders(path::Join(at, kSubmoduleFolders), name + "/" + std::string(kSubmoduleFolders),
                             depth + 1, found);
    } else {
      AddSubmoduleGitFolders(at, name, depth + 1, found);
    }
  }
}

}  // namespace

GitFile GitFileOf(std::string_view name) {
  if (NamedIn(name, kSettingFiles)) return GitFile::kSettings;
  // The slash is tested so that "hooks/pre-push" counts but "hooks-old" does not.
  if (name == kHooks ||
      (name.starts_with(kHooks) && name.size() > kHooks.size() && name[kHooks.size()] == '/') ||
      name == kAttributes) {
    return GitFile::kProgram;
  }
  if (name == kDotGit || name == kGrafts || NamedIn(name, kRecordFiles) || NamedIn(name, kAlternates))
    return GitFile::kRecord;
  return GitFile::kWork;
}

bool IsIndexFile(std::string_view name) { return name == "index" || name.starts_with("sharedindex."); }

bool IsWorktreeRef(std::string_view name) {
  if (name == "HEAD") return true;
  // Only names below these folders match: "refs/bisect/bad" does, "refs/bisect" and
  // "refs/bisected" do not.
  return std::ranges::any_of(kWorktreeRefFolders, [&](std::string_view kind) {
    return name.starts_with(kind) && name.size() > kind.size() && name[kind.size()] == '/';
  });
}

namespace {

// The submodules' git folders of the git folder `below` (empty for the common one itself), each by its name
// below the common folder `folder`.
void AddSubmodulesOf(const std::string& folder, const std::string& below, std::vector<std::string>& found) {
  const std::string modules =
      below.empty() ? std::string(kSubmoduleFolders) : below + "/" + std::string(kSubmoduleFolders);
  // Lstat sees a link at "modules" as a link, so it is not followed.
  if (const auto info = os::Lstat(path::Join(folder, modules)); info && info->IsDir())
    AddSubmoduleGitFolders(path::Join(folder, modules), modules, 0, found);
}

bool NamedBelow(std::string_view below, std::string_view folder) {
  // At least one character must follow the slash: "modules/a" passes, "modules/" does not. The
  // size test comes first and keeps the index in range.
  return below.size() > folder.size() + 1 && below.starts_with(folder) && below[folder.size()] == '/';
}

}  // namespace

std::vector<std::string> GitFoldersBelow(std::string_view common) {
  std::vector<std::string> found;
  const std::string folder(common);
  // A folder that cannot be listed counts as empty, so the caller gets a shorter list and no
  // error.
  if (const auto records = os::ReadDir(path::Join(folder, kWorktreeRecords))) {
    for (const os::DirEntry& entry : *records) {
      const std::string name = std::string(kWorktreeRecords) + "/" + entry.Name;
      if (!entry.IsDir() || !HoldsAHead(path::Join(folder, name))) continue;
      found.push_back(name);
      // A linked worktree keeps the git folders of its submodules in its own record.
      AddSubmodulesOf(folder, name, found);
    }
  }
  AddSubmodulesOf(folder, "", found);
  return found;
}

bool IsWorktreeRecord(std::string_view below) {
  // The search starts after "worktrees/", so "worktrees/a" is a record and "worktrees/a/modules/b"
  // is not.
  return NamedBelow(below, kWorktreeRecords) &&
         below.find('/', kWorktreeRecords.size() + 1) == std::string_view::npos;
}

bool IsSubmoduleGitFolder(std::string_view below) {
  if (NamedBelow(below, kWorktreeRecords)) {
    // "worktrees/<id>/modules/…", a linked worktree's submodule.
    const size_t record = below.find('/', kWorktreeRecords.size() + 1);
    if (record == std::string_view::npos) return false;
    // Cuts "worktrees/a/modules/b" down to "modules/b", so that one test serves the main worktree
    // and the linked ones.
    below.remove_prefix(record + 1);
  }
  return NamedBelow(below, kSubmoduleFolders);
}

bool IsRemoteAddressKey(std::string_view key) {
  // These tests expect section and variable names in lower case, as git prints them.
  return key.starts_with("remotes.") ||
         (key.starts_with("remote.") && (key.ends_with(".url") || key.ends_with(".pushurl")));
}

bool IsUpstreamKey(std::string_view key) {
  return key == "remote.pushdefault" ||
         (key.starts_with("branch.") && (key.ends_with(".remote") || key.ends_with(".pushremote")));
}

bool ChangesWhereGitSends(std::string_view key) {
  // Git takes the longest match whatever comes later, and adds each push address to the others, so no setting
  // can undo one.
  return (key.starts_with("url.") && (key.ends_with(".insteadof") || key.ends_with(".pushinsteadof"))) ||
         IsRemoteAddressKey(key) || IsUpstreamKey(key);
}

bool ChangesWhomGitTrusts(std::string_view key) {
  // The two tests may share a dot, so "http.sslcainfo" passes as well as a key with a URL in
  // between.
  return key.starts_with("http.") &&
         (key.ends_with(".sslcainfo") || key.ends_with(".sslcapath") || key.ends_with(".pinnedpubkey"));
}

bool AreOwnGitFolders(const std::string& top, const std::string& git_dir, const std::string& common) {
  // The top is resolved but ".git" is joined on unresolved: where ".git" is a link to another
  // folder, the resolved git folder differs from this path and is not taken as the tree's own.
  const std::string dot_git = path::Join(os::ResolveExisting(top), kDotGit);
  const std::string real_git = os::ResolveExisting(git_dir);
  const std::string real_common = os::ResolveExisting(common);
  if (path::Equal(real_git, dot_git)) return path::Equal(real_common, real_git);
  // A linked worktree's git folder must lie directly in "worktrees" of the common folder.
  if (!path::Equal(path::Dir(real_git), path::Join(real_common, kWorktreeRecords))) return false;
  // A record that the run may have written: read through no link, and never from a pipe.
  const auto written = os::ReadFileBeneath(real_git, kGitdirRecord, kMaxGitdirRecord);
  if (!written) return false;
  const std::string back(Trim(*written));
  // A relative record is taken from the record's own folder: "../../../w/.git" in
  // "/r/.git/worktrees/a" gives "/r/w/.git".
  return path::Equal(os::ResolveExisting(path::IsAbs(back) ? back : path::Join(real_git, back)), dot_git);
}

namespace {

std::vector<std::string> ThereAbsolute(std::vector<std::string> dirs) {
  // Checked at each call, so a folder made after it was added still counts.
  std::erase_if(dirs, [](const std::string& dir) { return dir.empty() || !os::IsDir(dir); });
  return Transform(dirs, [](const std::string& dir) { return os::Abs(dir).value_or(dir); });
}

}  // namespace

void RunBoundary::AddOwnFolder(std::string folder) { write_.push_back(std::move(folder)); }

void RunBoundary::AddGitFolders(RunGitFolders folders) {
  AppendAll(write_, folders.Write);
  AppendAll(read_, folders.Read);
  AppendAll(shown_, folders.Shown);
  if (folders.Branch) branches_.push_back(std::move(*folders.Branch));
}

std::vector<std::string> RunBoundary::Writable() const { return ThereAbsolute(write_); }

std::vector<std::string> RunBoundary::ReadOnly() const { return ThereAbsolute(read_); }

}  // namespace qv::gitops
