/*
 * Exports the commits of a task branch into a patch folder, and later lists or locates the files
 * there. An export has two steps: ReadPatchSources asks git and writes no files, then WritePatches
 * judges the answers and replaces the folder, so a caller can read early and write later.
 * GeneratePatches runs both in a row. The Patches class offers the same steps to the runner and
 * reduces each result to a PatchSummary. Writing, listing and lookup all take the folder from
 * PatchDir, so they agree on where it is.
 */
#include "gates/patches/patches.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "base/time.h"
#include "gitops/git.h"
#include "os/fs.h"
#include "platform/config/config.h"

namespace qv::patches {
namespace {

using namespace std::chrono_literals;

constexpr Duration kQuickGit = 30s;
constexpr Duration kFormatPatchGit = 60s;

// Gives each git call a time limit of its own on top of ctx. Writing out whole commits with
// format-patch gets 60 seconds, the short queries 30.
gitops::GitResult PatchGit(const Context& ctx, Duration timeout, const gitops::Args& args,
                           std::string_view folder) {
  CancelScope bounded = ctx.WithTimeout(timeout);
  return gitops::RunGit(bounded, args, {.WorkDir = std::string(folder)});
}

// Spaces, slashes, backslashes and NUL become dashes, then ".." does too, and dashes at both ends
// are trimmed. "../../.." turns into "..-..-..", then into dashes alone, and ends up empty. The
// NUL needs an explicit length of 1, since a plain literal would be read as ending before it.
std::string SafePatchKey(std::string_view task_key) {
  std::string key =
      ReplaceEach(task_key, {{" ", "-"}, {"/", "-"}, {"\\", "-"}, {std::string_view("\0", 1), "-"}});
  while (key.find("..") != std::string::npos) key = ReplaceAll(key, "..", "-");
  return std::string(Trim(key, "-"));
}

// Gives 0 when the pattern is not found. Git leaves a part out of its short statistics when it is
// zero, so a missing part does mean 0.
int64_t FirstNumber(const Regex& pattern, std::string_view text) {
  std::optional<RegexMatch> match = pattern.Find(text);
  return match ? ParseInt(match->Str(1)).value_or(0) : 0;
}

// Keeps whatever the set already holds, so a branch refused for its length still reports its
// number of commits.
PatchSet Failed(PatchSet set, std::string error) {
  set.OK = false;
  set.Error = std::move(error);
  return set;
}

}  // namespace

std::string PyIsoTime(Time time) {
  // Rounding down rather than toward zero keeps the microseconds between 0 and 999999 for times
  // before 1970 as well.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time - seconds).count();
  std::string text = FormatTime(time, "%Y-%m-%dT%H:%M:%S");
  if (micros != 0) text += fmt::format(".{:06}", micros);
  return text + "+00:00";
}

std::string PatchDir(std::string_view task_key) {
  return path::Join(config::Current()->LogRoot(), SafePatchKey(task_key) + ".patches");
}

PatchSources ReadPatchSources(const Context& ctx, std::string_view task_key, std::string_view repo_name,
                              std::string_view base_branch, std::string_view branch,
                              std::string_view repo_dir) {
  PatchSources read;
  read.TaskKey = task_key;
  read.BaseBranch = base_branch;
  read.BranchName = branch;
  read.Folder =
      repo_dir.empty() ? path::Join(config::Current()->BareRepoDir(), repo_name) : std::string(repo_dir);
  read.FolderFound = os::IsDir(read.Folder);
  // No git call is made without a folder, which leaves the four answers at their defaults.
  // WritePatches must therefore look at FolderFound before it looks at them.
  if (!read.FolderFound) return read;

  // Each task below writes a different member of the result and only reads these three names, so
  // they need no lock.
  const std::string& folder = read.Folder;
  const std::string& base = read.BaseBranch;
  // Two dots select the commits on the branch that the base lacks. Three dots compare the branch
  // with the point where it left the base, so later work on the base does not show up in the
  // statistics.
  const std::string& tip = read.BranchName;
  // The four reads need nothing of each other, so they run side by side and are judged in order. The
  // patches are read for one more commit than may be exported: a longer branch is refused whatever they say.
  Beside([&] { read.Verified = PatchGit(ctx, kQuickGit, {"rev-parse", "--verify", tip}, folder); },
         [&] { read.Count = PatchGit(ctx, kQuickGit, {"rev-list", "--count", base + ".." + tip}, folder); },
         [&] { read.Stat = PatchGit(ctx, kQuickGit, {"diff", "--shortstat", base + "..." + tip}, folder); },
         [&] {
           // The task key takes the place of the word PATCH in the subjects: the first of two
           // mails for QA-1 begins "[QA-1 1/2]".
           read.Mbox = PatchGit(ctx, kFormatPatchGit,
                                {"format-patch", "--stdout",
                                 gitops::Verbatim(fmt::format("--max-count={}", kMaxPatchesPerTask + 1)),
                                 "--subject-prefix", std::string(task_key), base + ".." + tip},
                                folder);
         });
  return read;
}

// The order of the checks matters. A missing folder or branch, a failed count, an empty branch and
// one that is too long all return before the folder is touched, so an earlier export survives
// them.
PatchSet WritePatches(const Context& ctx, const PatchSources& read) {
  PatchSet set{.TaskKey = read.TaskKey, .BaseBranch = read.BaseBranch, .BranchName = read.BranchName};
  if (!read.FolderFound) return Failed(std::move(set), "repo directory not found at " + read.Folder);
  const gitops::GitResult& verified = read.Verified;
  const gitops::GitResult& count = read.Count;
  const gitops::GitResult& mbox = read.Mbox;
  const gitops::GitResult& stat = read.Stat;
  const std::string& base = read.BaseBranch;
  // These names refer to the sources and not to the set, so they remain usable after the set has
  // been moved into Failed.
  const std::string_view task_key = read.TaskKey;
  const std::string_view branch = read.BranchName;
  if (!verified.OK()) {
    return Failed(std::move(set), fmt::format("branch {} not found in bare repo", Quoted(branch)));
  }

  // A count that cannot be had is a failure: taken as zero it would report an export that never ran.
  std::optional<int64_t> commits = count.OK() ? ParseInt(Trim(count.Stdout)) : std::nullopt;
  if (!commits) return Failed(std::move(set), "git rev-list failed: " + count.Complaint());
  set.Commits = *commits;
  // Nothing to export is a success: the answer carries a time but no directory and no files.
  if (set.Commits == 0) {
    set.OK = true;
    set.GeneratedAt = PyIsoTime(ctx.Now());
    return set;
  }
  if (set.Commits > kMaxPatchesPerTask) {
    // The text is built first because it reads the set that the next statement moves away.
    std::string reason = fmt::format("branch has {} commits ahead of {}, exceeds MAX_PATCHES_PER_TASK={}",
                                     set.Commits, base, kMaxPatchesPerTask);
    return Failed(std::move(set), std::move(reason));
  }

  const std::string dir = PatchDir(task_key);
  // Clearing the folder keeps files of an earlier export from mixing with this one. From here on
  // those files are gone, even when the format-patch answer judged below is a failure.
  Status prepared = os::RemoveAll(dir);
  if (prepared) prepared = os::MkdirAll(dir, 0755);
  if (!prepared)
    return Failed(std::move(set), "failed to write combined.mbox: " + prepared.error().Message());

  if (mbox.Err) return Failed(std::move(set), "git format-patch error: " + mbox.Err->Message());
  if (!mbox.OK()) return Failed(std::move(set), "git format-patch failed: " + Cap(mbox.Complaint(), 500));
  // Commits were counted, so empty output is reported instead of being saved as an empty file.
  if (mbox.Stdout.empty()) return Failed(std::move(set), "format-patch produced no output");
  const std::string combined = path::Join(dir, kCombinedName);
  if (Status written = os::WriteFile(combined, mbox.Stdout, 0644); !written) {
    return Failed(std::move(set), "failed to write combined.mbox: " + written.error().Message());
  }
  set.Files.push_back({.Filename = std::string(kCombinedName),
                       .SizeBytes = static_cast<int64_t>(mbox.Stdout.size()),
                       .Kind = "mbox"});

  // The statistics are the one answer that cannot fail the export; without them the three figures
  // stay 0. "2 files changed, 2 insertions(+)" gives 2, 2 and 0, and the optional "s" also accepts
  // "1 file changed".
  if (stat.OK() && !stat.Stdout.empty()) {
    static const Regex kFiles(R"((\d+) files? changed)");
    static const Regex kInsertions(R"((\d+) insertions?\(\+\))");
    static const Regex kDeletions(R"((\d+) deletions?\(-\))");
    set.FilesChanged = FirstNumber(kFiles, stat.Stdout);
    set.Insertions = FirstNumber(kInsertions, stat.Stdout);
    set.Deletions = FirstNumber(kDeletions, stat.Stdout);
  }
  set.OK = true;
  set.Directory = dir;
  set.GeneratedAt = PyIsoTime(ctx.Now());
  return set;
}

PatchSet GeneratePatches(const Context& ctx, std::string_view task_key, std::string_view repo_name,
                         std::string_view base_branch, std::string_view branch, std::string_view repo_dir) {
  return WritePatches(ctx, ReadPatchSources(ctx, task_key, repo_name, base_branch, branch, repo_dir));
}

// A folder that cannot be read gives an OK answer with no directory and no files. Commits,
// branches and change figures keep their defaults, as they are not read back from the folder.
PatchSet ListPatches(std::string_view task_key) {
  PatchSet set{.OK = true, .TaskKey = std::string(task_key)};
  const std::string dir = PatchDir(task_key);
  Result<std::vector<os::DirEntry>> entries = os::ReadDir(dir);
  if (!entries) return set;
  set.Directory = dir;
  std::vector<std::string> names;
  for (const os::DirEntry& entry : *entries) names.push_back(entry.Name);
  // Sorting makes both the list and the file chosen for the time independent of the order in which
  // the folder is read.
  std::ranges::sort(names);
  std::optional<Time> first_mbox;
  std::optional<Time> first_file;
  for (const std::string& name : names) {
    const bool mbox = name.ends_with(".mbox");
    if (!mbox && !name.ends_with(".patch")) continue;
    Result<os::FileInfo> info = os::Stat(path::Join(dir, name));
    // A file that disappeared after the folder was read is passed over.
    if (!info) continue;
    set.Files.push_back({.Filename = name, .SizeBytes = info->Size, .Kind = mbox ? "mbox" : "patch"});
    if (!first_file) first_file = info->ModTime;
    if (mbox && !first_mbox) first_mbox = info->ModTime;
  }
  // The first mbox by name gives the time, even when a patch file sorts ahead of it: with
  // "a.patch" and "combined.mbox" the latter decides. Without an mbox the first patch file does.
  if (std::optional<Time> stamp = first_mbox ? first_mbox : first_file) set.GeneratedAt = PyIsoTime(*stamp);
  return set;
}

std::string GetPatchPath(std::string_view task_key, std::string_view filename) {
  // The pattern admits no slash or space, so "../x.patch" already fails here.
  static const Regex kName(R"(^[\w\-.]+\.(?:patch|mbox)$)");
  if (!kName.Find(filename)) return {};
  Result<std::string> dir = os::Abs(PatchDir(task_key));
  if (!dir) return {};
  Result<std::string> file = os::Abs(path::Join(*dir, filename));
  // The resolved path must still lie below the folder. The added slash matters: without it a
  // neighbouring folder whose name merely begins with the same text would pass.
  if (!file || !file->starts_with(*dir + "/")) return {};
  if (!os::Exists(*file) || os::IsDir(*file)) return {};
  return *file;
}

namespace {

runner::PatchSummary Summary(const PatchSet& set) {
  return runner::PatchSummary{.OK = set.OK,
                              .Commits = set.Commits,
                              .Files = static_cast<int64_t>(set.Files.size()),
                              .FilesChanged = set.FilesChanged,
                              .Insertions = set.Insertions,
                              .Deletions = set.Deletions,
                              .Error = set.Error.value_or("")};
}

}  // namespace

std::optional<runner::PatchSummary> Patches::GeneratePatches(
    const Context& ctx, const runner::Runner& /*runner*/, std::string_view task_key,
    std::string_view repo_name, std::string_view base_ref, std::string_view branch,
    std::string_view worktree) {
  // The namespace is spelled out because the bare name would find this member function instead of
  // the free one.
  return Summary(patches::GeneratePatches(ctx, task_key, repo_name, base_ref, branch, worktree));
}

std::shared_ptr<const runner::PatchReading> Patches::ReadPatches(
    const Context& ctx, const runner::Runner& /*runner*/, std::string_view task_key,
    std::string_view repo_name, std::string_view base_ref, std::string_view branch,
    std::string_view worktree) {
  // The reading goes to the runner under its base type, and WritePatches below turns it back.
  return std::make_shared<const PatchSources>(
      ReadPatchSources(ctx, task_key, repo_name, base_ref, branch, worktree));
}

std::optional<runner::PatchSummary> Patches::WritePatches(const Context& ctx,
                                                          const runner::Runner& /*runner*/,
                                                          const runner::PatchReading& read) {
  // The cast throws std::bad_cast for any other kind of reading, so callers must pass on what
  // ReadPatches returned.
  return Summary(patches::WritePatches(ctx, dynamic_cast<const PatchSources&>(read)));
}

}  // namespace qv::patches
