/*
 * Reads the state of a git worktree as a revision, a fingerprint and a list of changed paths. Four
 * git commands run side by side, and the diff goes straight into a hasher while it is being
 * printed. Once they are done, the untracked files, which a diff leaves out, are added to the same
 * hasher. If one of the reads behind the fingerprint fails, or the context ends, the snapshot
 * carries at most its revision.
 */
#include "context/verify/snapshot.h"

#include <utility>

#include "base/collections.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "gitops/git.h"
#include "os/fs.h"

namespace qv::verify {
namespace {

constexpr size_t kChunkBytes = 64 << 10;

struct StatusEntry {
  std::string Path;
  bool Untracked = false;
};

// The option has to stand before the subcommand. It keeps non-ASCII names unescaped in the patch,
// which is read without -z.
gitops::GitResult Git(const Context& ctx, gitops::Args args, proc::RunOptions options) {
  args.insert(args.begin(), {"-c", "core.quotePath=false"});
  return gitops::RunGit(ctx, args, std::move(options));
}

// Each record is "XY path". That of a rename or a copy is followed by one with the old path alone.
std::vector<StatusEntry> ParseStatus(std::string_view output) {
  std::vector<StatusEntry> entries;
  bool is_old_path = false;
  for (const std::string& record : gitops::SplitNul(output)) {
    // The flag is cleared as it is read, so exactly one record is passed over: "R  b.txt" followed
    // by "a.txt" yields b.txt alone.
    if (std::exchange(is_old_path, false) || record.size() <= 3) continue;
    const std::string state = record.substr(0, 2);
    entries.push_back({.Path = record.substr(3), .Untracked = state == "??"});
    is_old_path = ContainsAnyChar(state, "RC");
  }
  return entries;
}

// Adds nothing for a file that cannot be opened. A link counts as its target's name, as it does for git.
Status HashUntracked(const Context& ctx, crypto::Hasher& hasher, std::string_view worktree,
                     std::string_view name) {
  const std::string file_path = path::Join(worktree, name);
  // Links are settled before anything is opened, as opening one would hash the content of its
  // target.
  if (const auto target = os::ReadLink(file_path)) {
    hasher.Update(name).Update(*target);
    return {};
  }
  if (!os::IsRegularFile(file_path)) return {};
  os::File file = TRY(os::File::Open(file_path));
  // The name goes in only after the open succeeded, otherwise an unreadable file would leave half
  // an entry.
  hasher.Update(name);
  std::string chunk(kChunkBytes, '\0');
  while (const size_t size = TRY(file.Read(chunk))) {
    TRY(ctx.Check());
    hasher.Update(std::string_view(chunk).substr(0, size));
  }
  return {};
}

}  // namespace

Snapshot TakeSnapshot(const Context& ctx, std::string_view worktree, std::string_view base_revision) {
  const proc::RunOptions here{.WorkDir = std::string(worktree)};
  // A base of "main" gives "main...HEAD", the diff from their merge base to HEAD, which leaves out
  // uncommitted edits to tracked files.
  const std::string range = IsBlank(base_revision) ? "HEAD" : std::string(base_revision) + "...HEAD";

  // Four reads that need nothing of each other, side by side; only the status may touch the index.
  Snapshot snapshot;
  gitops::GitResult names;
  gitops::GitResult status;
  crypto::Hasher hasher;
  gitops::GitResult diff;
  const auto hash_stdout = [&](std::string_view stream, std::string_view bytes) {
    if (stream == proc::kStdout) hasher.Update(bytes);
  };
  Beside([&] { snapshot.Revision = Git(ctx, {"rev-parse", "HEAD"}, here).Answer(); },
         [&] { names = Git(ctx, {"diff", "--name-only", "-z", range, "--"}, here); },
         [&] { status = Git(ctx, {"status", "--porcelain", "-z", "--untracked-files=all"}, here); },
         [&] {
           diff = Git(ctx, {"diff", "--binary", range, "--"},
                      {.WorkDir = here.WorkDir, .OnOutput = hash_stdout, .KeepLast = 0});
         });
  // The hasher may hold part of a diff by now, so no fingerprint is given out.
  if (!diff.OK() || !names.OK() || !status.OK()) return snapshot;

  std::vector<std::string> changed = gitops::SplitNul(names.Stdout);
  for (StatusEntry& entry : ParseStatus(status.Stdout)) {
    // A file that cannot be read does not fail the snapshot: its path is still listed below.
    if (entry.Untracked) HashUntracked(ctx, hasher, worktree, entry.Path).Ignore();
    changed.push_back(std::move(entry.Path));
  }
  // Hashing stops early on a cancel and its error is ignored above, so the digest could cover half
  // a file.
  if (ctx.Done()) return snapshot;

  for (std::string& name : changed) name = ReplaceAll(name, "\\", "/");
  snapshot.Fingerprint = hasher.HexDigest();
  // An uncommitted edit is reported by both the diff and the status, hence the removal of
  // duplicates.
  snapshot.ChangedFiles = SortedUnique(std::move(changed));
  return snapshot;
}

}  // namespace qv::verify
