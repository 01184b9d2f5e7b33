#include "gitops/leftovers.h"

#include <span>
#include <string>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "gitops/git.h"
#include "gitops/run_boundary/result_folders.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

using Names = std::set<std::string, std::less<>>;

// The paths that git prints for `args`, relative to the checkout; nothing when git cannot tell.
std::optional<Names> Listed(const Context& ctx, const Ops& git, std::string_view dir, const Args& args) {
  const GitResult listed = git.RunAt(ctx, dir, args);
  if (!listed.OK()) return std::nullopt;
  Names names;
  for (std::string& name : SplitNul(listed.Stdout)) names.insert(std::move(name));
  return names;
}

std::optional<Names> Untracked(const Context& ctx, const Ops& git, std::string_view dir) {
  return Listed(ctx, git, dir, {"ls-files", "--others", "--exclude-standard", "-z"});
}

// The tracked files whose work tree or index differs from the commit checked out.
std::optional<Names> Changed(const Context& ctx, const Ops& git, std::string_view dir) {
  return Listed(ctx, git, dir, {"diff", "--name-only", "--no-renames", "-z", "HEAD", "--"});
}

// The folders that the file's move has left empty, up to the checkout; a folder with anything in it stays.
void RemoveEmptyParents(std::string_view dir, std::string_view name) {
  for (std::string parent = path::Dir(name); parent != "." && !parent.empty(); parent = path::Dir(parent)) {
    if (!os::Remove(path::Join(dir, parent))) return;
  }
}

// Whether a folder on the way from the checkout to `name` is a link, which a run may have put there to have
// the worker read or write elsewhere.
bool ThroughLink(std::string_view dir, std::string_view name) {
  for (std::string parent = path::Dir(name); parent != "." && !parent.empty(); parent = path::Dir(parent)) {
    const Result<os::FileInfo> info = os::Lstat(path::Join(dir, parent));
    if (info && !info->IsDir()) return true;
  }
  return false;
}

Status WriteNew(const std::string& target, std::string_view content, os::Mode perm) {
  os::File file = TRY(os::File::CreateNew(target, perm));
  TRY(file.Write(content));
  return file.Close();
}

// Keeps at `target` a copy of what the run left at `name`: a plain file's content, through the filter where
// there is one, or a link as a link. The file is opened below the checkout through no link and without
// waiting on a pipe, and the copy is a new file.
Status KeepCopy(std::string_view dir, std::string_view name, const std::string& target,
                const ContentFilter& filter) {
  const std::string from = path::Join(dir, name);
  if (TRY(os::Lstat(from)).IsSymlink()) return os::Symlink(TRY(os::ReadLink(from)), target);
  os::File source = TRY(os::OpenBeneathRoot(dir, name));
  if (filter) return WriteNew(target, filter(TRY(source.ReadAll())), os::kPrivateFile);
  os::File copy = TRY(os::File::CreateNew(target, TRY(os::Permissions(from))));
  std::string buffer(size_t{128} * 1024, '\0');
  while (const size_t count = TRY(source.Read(buffer))) TRY(copy.Write({buffer.data(), count}));
  return copy.Close();
}

// Moves what the run left at `name` to `target`, which nothing has. A filter reads a plain file, so that is
// copied; so is one on another volume, where a link is made anew. Anything else stays where it cannot be
// renamed: a pipe is never opened.
Status MoveOut(std::string_view dir, std::string_view name, const std::string& target,
               const ContentFilter& filter) {
  const std::string from = path::Join(dir, name);
  const os::FileInfo info = TRY(os::Lstat(from));
  if (!filter || !info.IsRegular()) {
    Status renamed = os::Rename(from, target);
    if (renamed) return {};
    if (!info.IsRegular() && !info.IsSymlink()) {
      return std::move(renamed).Wrap("{} is neither a plain file nor a link, and was not copied", name);
    }
  }
  TRY(KeepCopy(dir, name, target, filter));
  return os::Remove(from);
}

// Gives `name` back what it held: a new file beside it, written whole, takes its name, so that nothing that
// the run put there is written through or waited on.
Status PutBack(std::string_view dir, std::string_view name, std::string_view content, os::Mode perm) {
  const std::string file = path::Join(dir, name);
  const std::string folder = path::Dir(file);
  TRY(os::MkdirAll(folder));
  os::File beside = TRY(os::CreateTemp(folder, "." + path::Base(file) + ".*", perm));
  const std::string written = beside.Path();
  Status put = beside.Write(content);
  if (put) put = beside.Close();
  if (put) put = os::Rename(written, file);
  if (!put) os::Remove(written).Ignore();
  return put;
}

// Where the run's version of `name` went in `into`: MoveInto takes it out of the checkout, CopyInto leaves it
// there.
Result<std::string> MoveInto(std::string_view into, std::string_view dir, std::string_view name,
                             const ContentFilter& filter) {
  std::string target = TRY(PlaceToKeep(into, name, filter ? os::kPrivateDir : os::kPublicDir));
  TRY(MoveOut(dir, name, target, filter));
  return target;
}

Result<std::string> CopyInto(std::string_view into, std::string_view dir, std::string_view name,
                             const ContentFilter& filter) {
  std::string target = TRY(PlaceToKeep(into, name, filter ? os::kPrivateDir : os::kPublicDir));
  TRY(KeepCopy(dir, name, target, filter));
  return target;
}

// Whether the plain file at `name` holds `content`, and no more.
bool HoldsJust(std::string_view dir, std::string_view name, std::string_view content) {
  Result<os::File> file = os::OpenBeneathRoot(dir, name);
  return file && file->ReadAll(content.size() + 1) == content;
}

}  // namespace

std::optional<Leftovers> Leftovers::Note(const Context& ctx, const Ops& git, std::string_view checkout,
                                         bool whole) {
  auto [untracked, changed] =
      Beside([&] { return Untracked(ctx, git, checkout); }, [&] { return Changed(ctx, git, checkout); });
  if (!untracked) return std::nullopt;
  Leftovers noted;
  noted.dir_ = std::string(checkout);
  noted.untracked_ = std::move(*untracked);
  if (changed) {
    noted.changed_ = std::move(*changed);
    noted.has_head_ = true;
  }
  if (whole) {
    noted.NotePending(noted.untracked_);
    noted.NotePending(noted.changed_);
  }
  return noted;
}

Leftovers::Record Leftovers::Noted() const {
  return {.Dir = dir_,
          .Untracked = {untracked_.begin(), untracked_.end()},
          .Changed = {changed_.begin(), changed_.end()},
          .HasHead = has_head_};
}

Leftovers Leftovers::FromRecord(const Record& record) {
  Leftovers noted;
  noted.dir_ = record.Dir;
  noted.untracked_ = {record.Untracked.begin(), record.Untracked.end()};
  noted.changed_ = {record.Changed.begin(), record.Changed.end()};
  noted.has_head_ = record.HasHead;
  return noted;
}

void Leftovers::NotePending(const Names& names) {
  size_t noted = 0;
  for (const auto& [name, pending] : pending_) noted += pending.Content ? pending.Content->size() : 0;
  for (const std::string& name : names) {
    if (ThroughLink(dir_, name)) continue;
    const std::string file = path::Join(dir_, name);
    const Result<os::FileInfo> info = os::Lstat(file);
    if (!info) {
      pending_.emplace(name, Pending{.Absent = true});
      continue;
    }
    Pending& pending = pending_.emplace(name, Pending{.Perm = info->Perm, .Seen = *info}).first->second;
    if (!info->IsRegular() || std::cmp_greater(info->Size, kMaxNotedFile) || noted + info->Size > kMaxNoted) {
      continue;
    }
    if (Result<std::string> content = os::ReadFile(file, kMaxNotedFile)) {
      noted += content->size();
      pending.Content = std::move(*content);
    }
  }
}

void Leftovers::RestorePending(std::string_view into, const ContentFilter& filter,
                               std::vector<Leftover>& cleared) const {
  for (const auto& [name, pending] : pending_) {
    const std::string file = path::Join(dir_, name);
    if (ThroughLink(dir_, name)) {
      cleared.push_back({.Name = name,
                         .Outcome = Leftover::Fate::kNotRestored,
                         .Failure = Error("a folder on its way is now a link")});
      continue;
    }
    const Result<os::FileInfo> now = os::Lstat(file);
    if (pending.Absent) {
      if (!now) continue;
      Leftover& left = cleared.emplace_back(Leftover{.Name = name, .Outcome = Leftover::Fate::kRestored});
      if (Result<std::string> moved = MoveInto(into, dir_, name, filter)) {
        left.KeptAs = std::move(*moved);
      } else {
        left.Outcome = Leftover::Fate::kNotCopied;
        left.Failure = moved.error();
      }
      continue;
    }
    if (!pending.Content) {
      if (now && now->Type == pending.Seen->Type && now->Size == pending.Seen->Size &&
          now->ModTime == pending.Seen->ModTime && now->IsSameFile(*pending.Seen)) {
        continue;
      }
      cleared.push_back(
          {.Name = name,
           .Outcome = Leftover::Fate::kNotRestored,
           .Failure = Error(pending.Seen->IsRegular()
                                ? "it was too large to be noted before the run"
                                : "it was no plain file, and could not be noted before the run")});
      continue;
    }
    if (now && now->IsRegular() && HoldsJust(dir_, name, *pending.Content)) continue;
    Leftover& left = cleared.emplace_back(Leftover{.Name = name, .Outcome = Leftover::Fate::kRestored});
    // A pipe or another special file holds nothing to keep, and the operator's file takes its place.
    if (now && (now->IsRegular() || now->IsSymlink() || now->IsDir())) {
      Result<std::string> kept =
          now->IsDir() ? MoveInto(into, dir_, name, filter) : CopyInto(into, dir_, name, filter);
      if (!kept) {
        left.Outcome = Leftover::Fate::kNotCopied;
        left.Failure = kept.error();
        continue;
      }
      left.KeptAs = std::move(*kept);
    }
    if (const Status restored = PutBack(dir_, name, *pending.Content, pending.Perm); !restored) {
      left.Outcome = Leftover::Fate::kNotRestored;
      left.Failure = restored.error();
    }
  }
}

std::vector<Leftover> Leftovers::Clear(const Context& ctx, const Ops& git, std::string_view into,
                                       const ContentFilter& filter) const {
  std::vector<Leftover> cleared;
  if (const std::optional<Names> now = Untracked(ctx, git, dir_)) {
    for (const std::string& name : *now) {
      if (untracked_.contains(name) || !path::IsLocal(name) || ThroughLink(dir_, name)) continue;
      Leftover& file = cleared.emplace_back(Leftover{.Name = name});
      Result<std::string> moved = MoveInto(into, dir_, name, filter);
      if (!moved) {
        file.Outcome = Leftover::Fate::kNotMoved;
        file.Failure = moved.error();
        continue;
      }
      file.KeptAs = std::move(*moved);
      RemoveEmptyParents(dir_, name);
    }
  }
  if (const std::optional<Names> now = has_head_ ? Changed(ctx, git, dir_) : std::nullopt)
    RestoreChanged(ctx, git, *now, into, filter, cleared);
  // Last, for a link that the run put in the way has gone by now.
  RestorePending(into, filter, cleared);
  return cleared;
}

void Leftovers::RestoreChanged(const Context& ctx, const Ops& git, const Names& now, std::string_view into,
                               const ContentFilter& filter, std::vector<Leftover>& cleared) const {
  for (const std::string& name : now) {
    if (changed_.contains(name) || !path::IsLocal(name)) continue;
    Leftover& file = cleared.emplace_back(Leftover{.Name = name, .Outcome = Leftover::Fate::kRestored});
    const Result<os::FileInfo> now = os::Lstat(path::Join(dir_, name));
    if (!ThroughLink(dir_, name) && now && (now->IsRegular() || now->IsSymlink())) {
      Result<std::string> copied = CopyInto(into, dir_, name, filter);
      if (!copied) {
        file.Outcome = Leftover::Fate::kNotCopied;
        file.Failure = copied.error();
        continue;
      }
      file.KeptAs = std::move(*copied);
    }
    const GitResult restored = git.RunAt(ctx, dir_, WithPaths({"checkout", "HEAD"}, std::span(&name, 1)));
    if (!restored.OK()) {
      file.Outcome = Leftover::Fate::kNotRestored;
      file.Failure = Error(restored.Message());
    }
  }
}

}  // namespace qv::gitops
