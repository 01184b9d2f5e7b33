#include "gitops/leftovers.h"

#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "gitops/git.h"
#include "gitops/run_boundary/result_folders.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"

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

// Neither a plain file, a folder nor a link: a pipe, a socket or a device, which holds nothing to keep and is
// never opened.
bool IsSpecial(const os::FileInfo& info) { return !info.IsRegular() && !info.IsDir() && !info.IsSymlink(); }

std::string_view Kind(const os::FileInfo& info) {
  if (info.IsSymlink()) return "a link";
  if (info.IsDir()) return "a folder";
  if (info.IsRegular()) return "a file";
  return "a pipe or another special file";
}

Error HoldsNothing() { return Error("it was a pipe or another special file, which holds nothing"); }

// A name on the way from the checkout to a file that is no folder, and what stands there.
struct Obstacle {
  std::string Name;  // Relative to the checkout, with "/", as a Leftover's.
  os::FileInfo Info;
};

// The first name on the way from the checkout to `name` that is no folder: a link, which a run may have put
// there to have the worker read or write elsewhere, a file or a pipe. Nothing where each is a folder, or one
// is missing.
std::optional<Obstacle> InTheWay(std::string_view dir, std::string_view name) {
  const std::vector<std::string_view> names = Split(TrimSuffix(name, "/"), "/");
  std::string at;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    at = at.empty() ? std::string(names[i]) : path::kSlash.Join(at, names[i]);
    const Result<os::FileInfo> info = os::Lstat(path::Join(dir, at));
    if (!info) return std::nullopt;
    if (!info->IsDir()) return Obstacle{.Name = at, .Info = *info};
  }
  return std::nullopt;
}

os::Mode FolderMode(const ContentFilter& filter) { return filter ? os::kPrivateDir : os::kPublicDir; }

// A link kept as a link, its target through the filter where there is one: git takes a link's target as its
// content.
Status KeepLink(const std::string& from, const std::string& to, const ContentFilter& filter) {
  if (!filter) return os::CopyLink(from, to);
  return os::CopyLink(from, to, filter(TRY(os::ReadLink(from))));
}

constexpr ErrorKind kErrTooLargeToMask{"too large to be masked"};

Error TooLargeToMask(std::string_view name) {
  return Errorf("{}: {} (over {} MiB)", name, kErrTooLargeToMask, Leftovers::kMaxMaskedFile >> 20);
}

// A new file at `to` with the content of the plain file `name` below `dir`, which is opened through no link
// and without waiting on a pipe: through the filter where there is one, readable by its owner alone, else
// with the file's permissions. The filter reads the file whole, so a file larger than kMaxMaskedFile fails
// with kErrTooLargeToMask. Where the copy fails, nothing stays at `to`.
Status KeepFile(std::string_view dir, std::string_view name, const std::string& to,
                const ContentFilter& filter) {
  os::File source = TRY(os::OpenBeneathRoot(dir, name));
  std::string masked;
  os::Mode perm = os::kPrivateFile;
  if (filter) {
    const std::string content = TRY(source.ReadAll(Leftovers::kMaxMaskedFile + 1));
    if (content.size() > Leftovers::kMaxMaskedFile) return TooLargeToMask(name);
    masked = filter(content);
  } else {
    perm = TRY(os::Permissions(source));
  }
  os::File copy = TRY(os::File::CreateNew(to, perm));
  Status written = filter ? copy.Write(masked) : os::CopyContent(source, copy);
  if (written) written = copy.Close();
  if (!written) os::Remove(to).Ignore();
  return written;
}

// Below the checkout, what a folder kept file by file leaves out: pipes and other special files, which hold
// nothing to keep, and files too large to be masked.
struct LeftOut {
  std::vector<std::string> Special;
  std::vector<std::string> TooLarge;
};

std::optional<Error> LeftOutError(const LeftOut& left_out) {
  std::vector<std::string> reasons;
  if (!left_out.Special.empty()) {
    reasons.push_back(fmt::format("left out, as pipes and other special files hold nothing: {}",
                                  Join(left_out.Special, ", ")));
  }
  if (!left_out.TooLarge.empty()) {
    reasons.push_back(fmt::format("left out, as {} (over {} MiB): {}", kErrTooLargeToMask.Message(),
                                  Leftovers::kMaxMaskedFile >> 20, Join(left_out.TooLarge, ", ")));
  }
  if (reasons.empty()) return std::nullopt;
  return Error(Join(reasons, "; "));
}

// What is kept of the run's version of a name, and where: nowhere where nothing of it could be kept. Where it
// was copied but could not be taken out of the checkout, why: it stays there too, in part where it is a
// folder, or whole where a file in it that holds data could not be kept.
struct KeptRunVersion {
  std::string At;
  LeftOut Left;
  std::optional<Error> Stays;
};

// Removes, of a folder's copy at `to`, those folders that what was left out of them has left empty: each of
// `holders`, which held an entry left out, and each on the way from `to` to one, the deepest first, and each
// only where it is an empty folder. Every other folder of the copy stays, empty or not, as a repository's
// empty `refs/heads` must.
void RemoveEmptied(const std::string& to, const std::set<std::string>& holders) {
  // A folder sorts before those below it, as RemoveEmptyFolders takes them.
  std::set<std::string> emptied;
  for (const std::string& holder : holders) {
    for (std::string folder = holder; folder.size() >= to.size(); folder = path::Dir(folder)) {
      // Those above it are in already.
      if (!emptied.insert(folder).second) break;
    }
  }
  RemoveEmptyFolders({emptied.begin(), emptied.end()});
}

// The folder `name` below `dir` kept at `to` as a new folder, each file and link in it kept as KeepFile and
// KeepLink keep them. A folder of the copy that what is left out would leave empty is not kept; where that
// is the whole copy, nothing stays at `to` and At is empty. Where the copy fails, nothing stays at `to`
// either.
Result<KeptRunVersion> KeepFolder(std::string_view dir, std::string_view name, const std::string& to,
                                  const ContentFilter& filter) {
  TRY(os::Mkdir(to, FolderMode(filter)));
  KeptRunVersion kept{.At = to};
  std::set<std::string> holders;
  const Status walked =
      os::Walk(path::Join(dir, name), [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
        const std::string at = path::Join(to, entry.Relative);
        const std::string below = path::Join(name, entry.Relative);
        if (entry.IsDir()) {
          TRY(os::Mkdir(at, FolderMode(filter)));
        } else if (entry.IsSymlink()) {
          TRY(KeepLink(entry.Path, at, filter));
        } else if (entry.IsRegular()) {
          if (const Status copied = KeepFile(dir, below, at, filter); !copied) {
            if (!copied.Is(kErrTooLargeToMask)) return copied.error();
            kept.Left.TooLarge.push_back(below);
            holders.insert(path::Dir(at));
          }
        } else {
          kept.Left.Special.push_back(below);
          holders.insert(path::Dir(at));
        }
        return os::WalkStep::kContinue;
      });
  if (!walked) {
    os::RemoveAll(to).Ignore();
    return walked.error();
  }
  RemoveEmptied(to, holders);
  if (!os::Lstat(to)) kept.At.clear();
  return kept;
}

// Keeps at `to`, where nothing is, a copy of what the run left at `name`, which `info` describes: a plain
// file's content, a link as a link, a folder file by file, through the filter where there is one.
Result<KeptRunVersion> KeepCopy(std::string_view dir, std::string_view name, const os::FileInfo& info,
                                const std::string& to, const ContentFilter& filter) {
  if (info.IsDir()) return KeepFolder(dir, name, to, filter);
  if (info.IsSymlink()) {
    TRY(KeepLink(path::Join(dir, name), to, filter));
  } else if (info.IsRegular()) {
    TRY(KeepFile(dir, name, to, filter));
  } else {
    return Errorf("{} is neither a plain file, a folder nor a link, and was not copied", name);
  }
  return KeptRunVersion{.At = to};
}

// Why what is kept is not all of the run's version, or stays in the checkout too; both where both hold.
std::optional<Error> WhyNotAll(KeptRunVersion& kept) {
  std::optional<Error> left_out = LeftOutError(kept.Left);
  if (!kept.Stays) return left_out;
  if (!left_out) return std::move(kept.Stays);
  return Errorf("{} ({})", *kept.Stays, *left_out);
}

// Moves what the run left at `name`, which `info` describes, to `to`, where nothing is. It is renamed where
// no filter must read it; where one must, or where it cannot be renamed, as to another volume, it is kept as
// KeepCopy keeps it and then removed, unless a file in it that is too large to be masked was left out: the
// folder then stays whole. A pipe or another special file is renamed, or stays.
Result<KeptRunVersion> MoveOut(std::string_view dir, std::string_view name, const os::FileInfo& info,
                               const std::string& to, const ContentFilter& filter) {
  const std::string from = path::Join(dir, name);
  if (!filter || IsSpecial(info)) {
    const Status renamed = os::Rename(from, to);
    if (renamed) return KeptRunVersion{.At = to};
    if (IsSpecial(info)) {
      return renamed.error().Wrap("{} is neither a plain file, a folder nor a link, and was not copied",
                                  name);
    }
  }
  KeptRunVersion kept = TRY(KeepCopy(dir, name, info, to, filter));
  if (!kept.Left.TooLarge.empty()) {
    kept.Stays = Error(kept.At.empty() ? "nothing of it could be kept, and it stays in the checkout whole"
                                       : "kept in part, and stays in the checkout whole");
    return kept;
  }
  if (const Status removed = info.IsDir() ? os::RemoveAll(from) : os::Remove(from); !removed) {
    kept.Stays = removed.error().Wrap("{}, but could not be taken out of the checkout",
                                      kept.At.empty() ? "it holds nothing to keep" : "kept");
  }
  return kept;
}

// Why PutBack could not give a pending file back, and where it wrote what the file held instead, if it did:
// beside a folder in the file's place that could not make way. Where that folder made way and could not
// take the file's place again, Aside is where it is now.
struct NotPutBack {
  Error Why;
  std::string Beside;
  std::string Aside;
};

// What PutBack could not remove of a folder that the run put in the file's place and that made way for it:
// where that is now, and why.
struct Remains {
  std::string At;
  Error Why;
};

// Gives `name` back what it held, with its permissions: a new file beside it, written whole, takes its name,
// so that nothing that the run put there is written through or waited on. A folder there makes way first,
// and goes once the file has its name; what of it cannot be removed stays beside the file, in Remains.
std::expected<std::optional<Remains>, NotPutBack> PutBack(std::string_view dir, std::string_view name,
                                                          std::string_view content, os::Mode perm) {
  const auto failed = [](Error why, std::string beside = {}, std::string aside = {}) {
    return std::unexpected(
        NotPutBack{.Why = std::move(why), .Beside = std::move(beside), .Aside = std::move(aside)});
  };
  const std::string file = path::Join(dir, name);
  if (const Status made = os::MkdirAll(path::Dir(file)); !made) return failed(made.error());
  const Result<os::FileInfo> info = os::Lstat(file);
  if (!info || !info->IsDir()) {
    if (const Status put = atomicfile::WriteMode(file, content, perm); !put) return failed(put.error());
    return std::nullopt;
  }
  // The folder makes way only once the content is written beside it, so that a full volume takes neither,
  // and by a rename, which takes nothing of it away where it fails.
  const Result<std::string> beside = os::MkdirTemp(path::Dir(file), "." + path::Base(file) + ".put-back-");
  if (!beside) return failed(beside.error());
  std::string written = path::Join(*beside, path::Base(file));
  if (const Status put = atomicfile::WriteMode(written, content, perm); !put) {
    os::RemoveAll(*beside).Ignore();
    return failed(put.error());
  }
  const std::string aside = path::Join(*beside, "from-the-run");
  // Where the folder cannot make way, what the operator had is kept beside it.
  if (const Status moved = os::Rename(file, aside); !moved) return failed(moved.error(), std::move(written));
  if (const Status put = os::Rename(written, file); !put) {
    if (const Status back = os::Rename(aside, file); !back) {
      return failed(
          Errorf("{}; the folder that the run put there is now {}: {}", put.error(), aside, back.error()),
          std::move(written), aside);
    }
    return failed(put.error(), std::move(written));
  }
  if (const Status removed = os::RemoveAll(aside); !removed) {
    return Remains{.At = aside, .Why = removed.error()};
  }
  os::RemoveEmptyDir(*beside).Ignore();
  return std::nullopt;
}

// Tells of each entry that stayed in the folder which the run put in the place of the pending file `name`
// what became of it once PutBack took that folder away: it is in `aside`, where what is left of the folder
// is, if anything is, or else, where `name` got back what it held, it went with the folder.
void SayWhereTheyWent(std::vector<Leftover>& cleared, std::string_view name, std::string_view aside,
                      bool put_back) {
  const std::string folder = std::string(name) + "/";
  for (Leftover& below : cleared) {
    if (below.Outcome != Leftover::Fate::kNotMoved || !below.Name.starts_with(folder)) continue;
    const Error why = below.Failure.value_or(Error("it could not be moved"));
    if (!aside.empty()) {
      if (std::string at = path::Join(aside, below.Name.substr(folder.size())); os::Lstat(at)) {
        below.Failure =
            put_back
                ? Errorf("{}; it is now in {}, for {} got back what it held before the run", why, at, name)
                : Errorf(
                      "{}; it is now in {}, for the folder that holds it made way for {} and could not "
                      "take its place again",
                      why, at, name);
        continue;
      }
    }
    if (!put_back) continue;
    below.Outcome = Leftover::Fate::kMoved;
    below.Failure = Errorf(
        "{}; it went from the checkout with {}, which got back what it held before the run", why, name);
  }
}

// A new file at `at` that holds `content`; where it cannot be written whole, nothing stays there.
Status WriteNew(const std::string& at, std::string_view content, os::Mode perm) {
  os::File file = TRY(os::File::CreateNew(at, perm));
  Status written = file.Write(content);
  if (written) written = file.Close();
  if (!written) os::Remove(at).Ignore();
  return written;
}

// Where the operator's content of a pending file is kept when it cannot be given back.
constexpr std::string_view kBeforeRun = "before-run";

// Keeps `content`, what the pending file `name` held before the run, as a new file below `into` under
// kBeforeRun: with its permissions, or readable by its owner alone where `into` holds what a filter masked.
// It is the operator's own, so it is kept as it was. Where the copy fails, nothing stays there, nor a folder
// made for it.
Result<std::string> KeepNoted(std::string_view into, std::string_view name, std::string_view content,
                              os::Mode perm, const ContentFilter& filter) {
  Place place = TRY(PlaceToKeep(into, path::kSlash.Join(kBeforeRun, name), FolderMode(filter)));
  if (const Status written = WriteNew(place.Path, content, filter ? os::kPrivateFile : perm); !written) {
    RemoveEmptyFolders(place.Made);
    return written.error();
  }
  return std::move(place.Path);
}

// Why the pending file `name` could not be given back, and where what it held before the run is kept now:
// where PutBack wrote it, if it did, and where KeepNoted keeps it, or why it could not, for then it may live
// on only in memory.
Error NotGivenBack(const NotPutBack& not_put_back, std::string_view into, std::string_view name,
                   std::string_view content, os::Mode perm, const ContentFilter& filter) {
  const Error& why = not_put_back.Why;
  const std::string& beside = not_put_back.Beside;
  const Result<std::string> noted = KeepNoted(into, name, content, perm, filter);
  if (beside.empty()) {
    if (noted) return Errorf("{}; what it held before the run is in {}", why, *noted);
    return Errorf("{}; what it held before the run could not be kept: {}", why, noted.error());
  }
  if (noted) return Errorf("{}; what it held before the run is in {} and in {}", why, beside, *noted);
  return Errorf(
      "{}; what it held before the run is in {}, and could not also be kept in the result folder: {}", why,
      beside, noted.error());
}

// `kept`, what was kept at `place`: where that is nothing, the folders made for it are gone.
Result<KeptRunVersion> WithoutEmptyFolders(const Place& place, Result<KeptRunVersion> kept) {
  if (!kept || kept->At.empty()) RemoveEmptyFolders(place.Made);
  return kept;
}

// Keeps the run's version of `name` in `into`: MoveInto takes it out of the checkout, CopyInto leaves it
// there. Where nothing is kept, as of a file too large to be masked, no folder made for it stays.
Result<KeptRunVersion> MoveInto(std::string_view into, std::string_view dir, std::string_view name,
                                const ContentFilter& filter) {
  const os::FileInfo info = TRY(os::Lstat(path::Join(dir, name)));
  const Place place = TRY(PlaceToKeep(into, name, FolderMode(filter)));
  return WithoutEmptyFolders(place, MoveOut(dir, name, info, place.Path, filter));
}

Result<KeptRunVersion> CopyInto(std::string_view into, std::string_view dir, std::string_view name,
                                const ContentFilter& filter) {
  const os::FileInfo info = TRY(os::Lstat(path::Join(dir, name)));
  const Place place = TRY(PlaceToKeep(into, name, FolderMode(filter)));
  return WithoutEmptyFolders(place, KeepCopy(dir, name, info, place.Path, filter));
}

// Whether the plain file at `name` holds `content`, and no more.
bool HoldsJust(std::string_view dir, std::string_view name, std::string_view content) {
  Result<os::File> file = os::OpenBeneathRoot(dir, name);
  return file && file->ReadAll(content.size() + 1) == content;
}

// What blocks the way to a pending file: nothing where the way is clear. Removed says whether a pipe that
// stood there first could be taken away; it is a success where none did.
struct Way {
  std::optional<Obstacle> Blocked;
  Status Removed;
};

// The way to the pending file `name`, once a pipe on it is taken away: it holds nothing, as one at the name
// does, and git lists none to move.
Way ClearTheWay(std::string_view dir, std::string_view name) {
  Way way{.Blocked = InTheWay(dir, name)};
  if (way.Blocked && IsSpecial(way.Blocked->Info)) {
    way.Removed = os::Remove(path::Join(dir, way.Blocked->Name));
    if (way.Removed) way.Blocked = InTheWay(dir, name);
  }
  return way;
}

// The outcome of the pipe that blocks `way`, on the way to files that the operator had removed. Where the
// worker removed it, one was put there again, as a process that the run left can.
Leftover PipeThatStays(const Way& way) {
  return {.Name = way.Blocked->Name,
          .Outcome = Leftover::Fate::kStays,
          .Failure = way.Removed ? Error("it is a pipe or another special file, which holds nothing, and was "
                                         "put there again once removed")
                                 : way.Removed.error().Wrap("it is a pipe or another special file, which "
                                                            "holds nothing, and could not be removed")};
}

// Why a pending file cannot be given back past what blocks `way`.
Error WhyTheWayStays(const Way& way) {
  const Obstacle& at = *way.Blocked;
  if (way.Removed) return Errorf("{} on its way is now {}, which stays", at.Name, Kind(at.Info));
  return way.Removed.error().Wrap("{} on its way is now {}, which stays and could not be removed", at.Name,
                                  Kind(at.Info));
}

// The outcome of a pending file that was too large, or no plain file, to be noted whole, where the run
// changed it: only that it did can be told, by what `seen` says of it before the run. Nothing where it is as
// it was.
std::optional<Leftover> ChangedUnnoted(std::string_view dir, const std::string& name,
                                       const os::FileInfo& seen) {
  const Result<os::FileInfo> now = os::Lstat(path::Join(dir, name));
  if (now && now->Type == seen.Type && now->Size == seen.Size && now->ModTime == seen.ModTime &&
      now->IsSameFile(seen)) {
    return std::nullopt;
  }
  return Leftover{
      .Name = name,
      .Outcome = Leftover::Fate::kNotRestored,
      .Failure = Error(seen.IsRegular() ? "it was too large to be noted before the run"
                                        : "it was no plain file, and could not be noted before the run")};
}

// Keeps in `into` the run's version of the pending file `name`, which `now` describes, and says in `left`
// where, or why not: a folder moves there, a file or a link is copied, a pipe holds nothing. Whether a folder
// stays in the file's place, which then leaves no room to give the file back.
bool KeepRunsVersion(std::string_view dir, std::string_view name, const os::FileInfo& now,
                     std::string_view into, const ContentFilter& filter, Leftover& left) {
  if (IsSpecial(now)) {
    left.Failure = HoldsNothing();
    return false;
  }
  Result<KeptRunVersion> kept =
      now.IsDir() ? MoveInto(into, dir, name, filter) : CopyInto(into, dir, name, filter);
  if (!kept) {
    left.Failure = kept.error();
    return false;
  }
  const bool stays = kept->Stays.has_value();
  left.KeptAs = std::move(kept->At);
  left.Failure = WhyNotAll(*kept);
  return stays;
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
    if (InTheWay(dir_, name)) continue;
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
  // The pipes that stay on the way to files that the operator had removed, each named once.
  Names stuck;
  for (const auto& [name, pending] : pending_) {
    const Way way = ClearTheWay(dir_, name);
    if (!way.Blocked) {
      if (pending.Absent) {
        RestoreRemoved(name, into, filter, cleared);
      } else if (!pending.Content) {
        if (std::optional<Leftover> changed = ChangedUnnoted(dir_, name, *pending.Seen))
          cleared.push_back(std::move(*changed));
      } else {
        RestoreNoted(name, pending, into, filter, cleared);
      }
      continue;
    }
    // A file that the operator had removed is still absent, as the operator left it; a pipe that stays on its
    // way is the run's, and git lists none.
    if (pending.Absent) {
      if (IsSpecial(way.Blocked->Info) && stuck.insert(way.Blocked->Name).second)
        cleared.push_back(PipeThatStays(way));
      continue;
    }
    NotPutBack why{.Why = WhyTheWayStays(way)};
    cleared.push_back({.Name = name,
                       .Outcome = Leftover::Fate::kNotRestored,
                       .Failure = pending.Content
                                      ? NotGivenBack(why, into, name, *pending.Content, pending.Perm, filter)
                                      : std::move(why.Why)});
  }
}

void Leftovers::RestoreRemoved(const std::string& name, std::string_view into, const ContentFilter& filter,
                               std::vector<Leftover>& cleared) const {
  const std::string file = path::Join(dir_, name);
  const Result<os::FileInfo> now = os::Lstat(file);
  if (!now) return;
  Leftover& left = cleared.emplace_back(Leftover{.Name = name, .Outcome = Leftover::Fate::kRestored});
  if (IsSpecial(*now)) {
    left.Failure = HoldsNothing();
    if (const Status removed = os::Remove(file); !removed) {
      left.Outcome = Leftover::Fate::kNotRestored;
      left.Failure = removed.error();
    }
  } else if (Result<KeptRunVersion> moved = MoveInto(into, dir_, name, filter)) {
    left.KeptAs = std::move(moved->At);
    if (moved->Stays) left.Outcome = Leftover::Fate::kNotRestored;
    left.Failure = WhyNotAll(*moved);
  } else {
    left.Outcome = Leftover::Fate::kNotCopied;
    left.Failure = moved.error();
  }
}

void Leftovers::RestoreNoted(const std::string& name, const Pending& pending, std::string_view into,
                             const ContentFilter& filter, std::vector<Leftover>& cleared) const {
  const Result<os::FileInfo> now = os::Lstat(path::Join(dir_, name));
  if (now && now->IsRegular() && HoldsJust(dir_, name, *pending.Content)) return;
  // The operator's work is put back whether or not the run's version can be kept.
  Leftover& left = cleared.emplace_back(Leftover{.Name = name, .Outcome = Leftover::Fate::kRestored});
  const bool stays = now && KeepRunsVersion(dir_, name, *now, into, filter, left);
  const std::expected<std::optional<Remains>, NotPutBack> restored =
      stays ? std::unexpected(NotPutBack{.Why = Errorf("{} is a folder that the run put there", name)})
            : PutBack(dir_, name, *pending.Content, pending.Perm);
  if (!restored) {
    if (!restored.error().Aside.empty())
      SayWhereTheyWent(cleared, name, restored.error().Aside, /*put_back=*/false);
    left.Outcome = Leftover::Fate::kNotRestored;
    Error why = NotGivenBack(restored.error(), into, name, *pending.Content, pending.Perm, filter);
    left.Failure = left.Failure ? Errorf("{} (the run's version: {})", why, *left.Failure) : std::move(why);
    return;
  }
  if (now && now->IsDir())
    SayWhereTheyWent(cleared, name, *restored ? (*restored)->At : "", /*put_back=*/true);
  // What stays of the folder is the run's, in the checkout: it is no part of the file given back.
  if (const std::optional<Remains>& remains = *restored) {
    cleared.push_back(
        {.Name = path::ToSlash(path::Rel(dir_, remains->At).value_or(remains->At)),
         .Outcome = Leftover::Fate::kStays,
         .Failure = Errorf("what could not be removed of the folder that the run put in the place of {}: {}",
                           name, remains->Why)});
  }
}

std::vector<Leftover> Leftovers::Clear(const Context& ctx, const Ops& git, std::string_view into,
                                       const ContentFilter& filter) const {
  std::vector<Leftover> cleared;
  if (const std::optional<Names> now = Untracked(ctx, git, dir_)) {
    for (const std::string& name : *now) {
      if (untracked_.contains(name) || !path::IsLocal(name) || InTheWay(dir_, name)) continue;
      Leftover& file = cleared.emplace_back(Leftover{.Name = name});
      Result<KeptRunVersion> moved = MoveInto(into, dir_, name, filter);
      if (!moved) {
        file.Outcome = Leftover::Fate::kNotMoved;
        file.Failure = moved.error();
        continue;
      }
      file.KeptAs = std::move(moved->At);
      const bool stays = moved->Stays.has_value();
      file.Failure = WhyNotAll(*moved);
      if (stays) {
        file.Outcome = Leftover::Fate::kNotMoved;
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
    const Result<os::FileInfo> now = os::Lstat(path::Join(dir_, name));
    const bool reached = now && !InTheWay(dir_, name);
    if (reached && (now->IsRegular() || now->IsSymlink())) {
      Result<KeptRunVersion> copied = CopyInto(into, dir_, name, filter);
      if (!copied) {
        file.Outcome = Leftover::Fate::kNotCopied;
        file.Failure = copied.error();
        continue;
      }
      file.KeptAs = std::move(copied->At);
    } else if (reached && IsSpecial(*now)) {
      file.Failure = HoldsNothing();
    }
    const GitResult restored = git.RunAt(ctx, dir_, WithPaths({"checkout", "HEAD"}, std::span(&name, 1)));
    if (!restored.OK()) {
      file.Outcome = Leftover::Fate::kNotRestored;
      file.Failure = Error(restored.Message());
    }
  }
}

}  // namespace qv::gitops
