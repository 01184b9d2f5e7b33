#include "gitops/leftovers.h"

#include <span>
#include <string>
#include <utility>

#include "base/path.h"
#include "base/thread_group.h"
#include "gitops/git.h"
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

// A name that `into` does not hold yet, so that nothing there is overwritten.
std::string FreeTarget(std::string_view into, std::string_view name) {
  const std::string target = path::Join(into, name);
  if (!os::Lstat(target)) return target;
  return path::Join(into, "from-checkout", name);
}

// The folders that the file's move has left empty, up to the checkout; a folder with anything in it stays.
void RemoveEmptyParents(std::string_view dir, std::string_view name) {
  for (std::string parent = path::Dir(name); parent != "." && !parent.empty(); parent = path::Dir(parent)) {
    if (!os::Remove(path::Join(dir, parent))) return;
  }
}

// A link is never followed: what it points at may lie anywhere.
bool IsPlainFile(const std::string& file) {
  const Result<os::FileInfo> info = os::Lstat(file);
  return info && info->IsRegular();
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

Status CopyOut(const std::string& from, const std::string& target, const ContentFilter& filter) {
  TRY(os::MkdirAll(path::Dir(target), filter ? os::kPrivateDir : os::kPublicDir));
  if (!filter) return os::CopyFileTo(from, target);
  const std::string content = TRY(os::ReadFile(from));
  return os::WriteFile(target, filter(content), os::kPrivateFile);
}

Status MoveOut(const std::string& from, const std::string& target, const ContentFilter& filter) {
  if (filter && IsPlainFile(from)) {
    TRY(CopyOut(from, target, filter));
    return os::Remove(from);
  }
  TRY(os::MkdirAll(path::Dir(target), filter ? os::kPrivateDir : os::kPublicDir));
  if (const Status renamed = os::Rename(from, target); renamed || !os::IsRegularFile(from)) return renamed;
  // The result folder may lie on another file system.
  TRY(os::CopyFileTo(from, target));
  return os::Remove(from);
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
    if (pending.Absent) {
      if (!os::Lstat(file)) continue;
      Leftover& left = cleared.emplace_back(
          Leftover{.Name = name, .Outcome = Leftover::Fate::kRestored, .KeptAs = FreeTarget(into, name)});
      if (const Status moved = MoveOut(file, left.KeptAs, filter); !moved) {
        left.Outcome = Leftover::Fate::kNotCopied;
        left.Failure = moved.error();
        left.KeptAs.clear();
      }
      continue;
    }
    if (!pending.Content) {
      const Result<os::FileInfo> now = os::Lstat(file);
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
    const bool plain = IsPlainFile(file);
    if (plain) {
      const Result<std::string> now = os::ReadFile(file, kMaxNotedFile + 1);
      if (now && *now == *pending.Content) continue;
    }
    Leftover& left = cleared.emplace_back(Leftover{.Name = name, .Outcome = Leftover::Fate::kRestored});
    if (plain || os::Lstat(file)) {
      left.KeptAs = FreeTarget(into, name);
      const Status kept = plain ? CopyOut(file, left.KeptAs, filter) : MoveOut(file, left.KeptAs, filter);
      if (!kept) {
        left.Outcome = Leftover::Fate::kNotCopied;
        left.Failure = kept.error();
        left.KeptAs.clear();
        continue;
      }
    }
    Status restored = os::MkdirAll(path::Dir(file));
    if (restored) restored = os::WriteFile(file, *pending.Content, pending.Perm);
    if (!restored) {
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
      Leftover& file = cleared.emplace_back(Leftover{.Name = name, .KeptAs = FreeTarget(into, name)});
      if (const Status moved = MoveOut(path::Join(dir_, name), file.KeptAs, filter); !moved) {
        file.Outcome = Leftover::Fate::kNotMoved;
        file.Failure = moved.error();
        file.KeptAs.clear();
        continue;
      }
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
    const std::string from = path::Join(dir_, name);
    if (!ThroughLink(dir_, name) && (filter ? IsPlainFile(from) : os::IsRegularFile(from))) {
      file.KeptAs = FreeTarget(into, name);
      if (const Status copied = CopyOut(from, file.KeptAs, filter); !copied) {
        file.Outcome = Leftover::Fate::kNotCopied;
        file.Failure = copied.error();
        file.KeptAs.clear();
        continue;
      }
    }
    const GitResult restored = git.RunAt(ctx, dir_, WithPaths({"checkout", "HEAD"}, std::span(&name, 1)));
    if (!restored.OK()) {
      file.Outcome = Leftover::Fate::kNotRestored;
      file.Failure = Error(restored.Message());
    }
  }
}

}  // namespace qv::gitops
