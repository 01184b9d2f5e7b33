#include "gitops/pinned_folders.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/collections.h"
#include "base/guarded.h"
#include "base/path.h"
#include "base/text.h"
#include "gitops/git.h"
#include "gitops/hardening.h"
#include "gitops/repository_folders.h"
#include "gitops/run_boundary/git_records.h"
#include "gitops/run_boundary/run_boundary.h"
#include "os/error.h"
#include "os/fs.h"
#include "platform/logging/logger.h"

namespace qv::gitops {
namespace {

// The git folders of one pinned checkout, and what they were on disk, so that one put in their place is
// told from them.
struct Pinned {
  std::string GitDir;
  std::string CommonDir;
  os::FileInfo GitDirSeen;
  os::FileInfo CommonDirSeen;
  os::FileInfo ObjectsSeen;
  // What the git folder's "commondir" held; nothing when it had none, as a checkout's own ".git" has not.
  std::optional<std::string> Common;
  // What the common folder's files that name other object stores held, by their paths.
  std::map<std::string, std::optional<std::string>> Alternates;
  // The paths by which the checkout was named, besides its real one.
  std::set<std::string> Aliases;
  int Users = 0;
  std::optional<Duration> CallLimit;
};

using Pins = std::map<std::string, Pinned, std::less<>>;  // By the checkout's real path.

constexpr size_t kMaxRecord = 4096;
// An operator's store may borrow from many others.
constexpr size_t kMaxAlternates = size_t{64} << 10;

// The record `name` below `folder` as it is now: nothing when there is none, an error for one that is no
// small plain file. It is read through no link and never from a pipe, which may never end.
Result<std::optional<std::string>> ReadRecord(const std::string& folder, std::string_view name,
                                              size_t max = kMaxRecord) {
  Result<std::string> record = os::ReadFileBeneath(folder, name, max);
  if (!record && record.error().Is(os::kErrNotExist)) return std::nullopt;
  if (!record) return record.error().Wrap("no small plain file");
  return std::move(*record);
}

// Writes back the record at `path` as it was noted, unless it still says that; gives whether it did. A
// folder on the way that was made a link is taken out first, so that nothing is written through it.
Result<bool> PutBack(const std::string& folder, std::string_view name, const std::optional<std::string>& was,
                     size_t max = kMaxRecord) {
  bool linked = false;
  TRY(TakeOutOnTheWay(folder, name, [&](const std::string& at) -> Status {
    TRY(os::Remove(at));
    linked = true;
    return {};
  }));
  const std::string record = path::Join(folder, name);
  const auto now = ReadRecord(folder, name, max);
  if (!linked && now && *now == was) return false;
  if (!now || *now) TRY(os::RemoveAll(record));
  if (was) {
    TRY(os::MkdirAll(path::Dir(record)));
    // Made anew, so that nothing that a run put in its place meanwhile is written through, nor a pipe waited
    // on.
    os::File file = TRY(os::File::CreateNew(record, os::kPublicFile));
    TRY(file.Write(*was));
    TRY(file.Close());
  }
  return true;
}

Guarded<Pins>& Registry() {
  static Guarded<Pins> pins;
  return pins;
}

// The git folders of a checkout at its top, as git finds them now; nothing for any other folder.
std::optional<Pinned> Note(const Context& ctx, const std::string& real) {
  const Result<WorkingTree> found = FindWorkingTree(ctx, real, GitEnvironment());
  if (!found || found->Top != real) return std::nullopt;
  auto git_dir = os::RealPath(found->Folders.Own);
  auto common_dir = os::RealPath(found->Folders.Common);
  if (!git_dir || !common_dir) return std::nullopt;
  auto git_dir_seen = os::Stat(*git_dir);
  auto common_dir_seen = os::Stat(*common_dir);
  if (!git_dir_seen || !common_dir_seen) return std::nullopt;
  const std::string objects = path::Join(*common_dir, "objects");
  auto objects_seen = os::Stat(objects);
  if (!objects_seen || !objects_seen->IsDir()) return std::nullopt;
  auto common = ReadRecord(*git_dir, kCommonDirRecord);
  if (!common) return std::nullopt;
  Pinned pinned{.GitDir = std::move(*git_dir),
                .CommonDir = std::move(*common_dir),
                .GitDirSeen = *git_dir_seen,
                .CommonDirSeen = *common_dir_seen,
                .ObjectsSeen = *objects_seen,
                .Common = std::move(*common)};
  // Of an objects folder that is a link, or an alternates file that is no plain file, nothing is put back:
  // that is the operator's own arrangement, and not the git folder's to rewrite.
  if (const auto info = os::Lstat(objects); info && info->IsDir()) {
    for (const std::string_view name : kAlternates) {
      if (auto alternates = ReadRecord(pinned.CommonDir, name, kMaxAlternates))
        pinned.Alternates.emplace(name, std::move(*alternates));
    }
  }
  return pinned;
}

const Pins::value_type* Holding(const Pins& pins, std::string_view folder) {
  for (const auto& pinned : pins) {
    if (path::IsWithin(pinned.first, folder)) return &pinned;
    for (const std::string& alias : pinned.second.Aliases) {
      if (path::IsWithin(alias, folder)) return &pinned;
    }
  }
  return nullptr;
}

bool Still(const std::string& folder, const os::FileInfo& seen) {
  const auto now = os::Stat(folder);
  return now && now->IsDir() && now->IsSameFile(seen);
}

}  // namespace

GitFolderPin GitFolderPin::Pin(const Context& ctx, std::span<const std::string> checkouts,
                               std::optional<Duration> call_limit) {
  GitFolderPin pin;
  for (const std::string& checkout : checkouts) {
    if (checkout.empty() || !path::IsAbs(checkout) || !IsCheckoutRoot(checkout)) continue;
    auto real = os::RealPath(checkout);
    if (!real || Contains(pin.checkouts_, *real)) continue;
    const std::string alias = path::Clean(checkout);
    const auto share = [&](Pins& pins) {
      const auto found = pins.find(*real);
      if (found == pins.end()) return false;
      ++found->second.Users;
      if (alias != *real) found->second.Aliases.insert(alias);
      std::optional<Duration>& limit = found->second.CallLimit;
      if (call_limit && (!limit || *call_limit < *limit)) limit = call_limit;
      pin.checkouts_.push_back(*real);
      return true;
    };
    if (share(*Registry().Lock())) continue;
    // Noted outside the lock, as it may run git; a run that noted the same checkout meanwhile wins.
    std::optional<Pinned> noted = Note(ctx, *real);
    if (!noted) continue;
    auto pins = Registry().Lock();
    if (share(*pins)) continue;
    noted->Users = 1;
    noted->CallLimit = call_limit;
    if (alias != *real) noted->Aliases.insert(alias);
    pins->emplace(*real, std::move(*noted));
    pin.checkouts_.push_back(std::move(*real));
  }
  return pin;
}

GitFolderPin::GitFolderPin(GitFolderPin&& other) noexcept : checkouts_(std::exchange(other.checkouts_, {})) {}

GitFolderPin& GitFolderPin::operator=(GitFolderPin&& other) noexcept {
  if (this != &other) {
    Release();
    checkouts_ = std::exchange(other.checkouts_, {});
  }
  return *this;
}

GitFolderPin::~GitFolderPin() { Release(); }

void GitFolderPin::Release() {
  if (checkouts_.empty()) return;
  auto pins = Registry().Lock();
  for (const std::string& checkout : checkouts_) {
    const auto found = pins->find(checkout);
    if (found != pins->end() && --found->second.Users == 0) pins->erase(found);
  }
  checkouts_.clear();
}

Result<std::optional<Duration>> ApplyPin(std::string_view folder, proc::Env& env) {
  if (folder.empty() || !path::IsAbs(folder)) return std::nullopt;
  std::string work_tree;
  std::optional<Pinned> pinned;
  {
    const auto pins = Registry().Lock();
    if (pins->empty()) return std::nullopt;
    const std::string clean = path::Clean(folder);
    const Pins::value_type* holding = Holding(*pins, clean);
    if (!holding) {
      // Named by a path of its own, through a link.
      if (auto real = os::RealPath(clean)) holding = Holding(*pins, *real);
    }
    if (!holding) return std::nullopt;
    work_tree = holding->first;
    pinned = holding->second;
  }
  const Pinned& folders = *pinned;
  for (const auto& [path, seen] : {std::pair{&folders.GitDir, &folders.GitDirSeen},
                                   std::pair{&folders.CommonDir, &folders.CommonDirSeen}}) {
    if (!Still(*path, *seen)) {
      return Errorf(
          "refusing to run git in {}: its git folder {} is no longer the one that the run began with",
          Quoted(folder), Quoted(*path));
    }
  }
  if (!Still(path::Join(folders.CommonDir, "objects"), folders.ObjectsSeen)) {
    return Errorf("refusing to run git in {}: its object store is no longer the one that the run began with",
                  Quoted(folder));
  }
  // Git takes the refs from the repository that the git folder's "commondir" names, and objects from every
  // store that the alternates name, whatever the environment says, so a record that was rewritten is put
  // back first.
  const auto put_back = [&](const std::string& in, std::string_view name,
                            const std::optional<std::string>& was, size_t max) -> Status {
    const Result<bool> put = PutBack(in, name, was, max);
    const std::string record = path::Join(in, name);
    if (!put) {
      return put.error().Wrap("refusing to run git in {}: {} was rewritten and could not be put back",
                              Quoted(folder), Quoted(record));
    }
    if (*put) {
      logging::Default().Warn("put back the record of a git folder, which named another repository",
                              {{"path", record}, {"checkout", work_tree}});
    }
    return {};
  };
  TRY(put_back(folders.GitDir, kCommonDirRecord, folders.Common, kMaxRecord));
  for (const auto& [name, was] : folders.Alternates)
    TRY(put_back(folders.CommonDir, name, was, kMaxAlternates));
  env.Set("GIT_DIR", folders.GitDir);
  env.Set("GIT_COMMON_DIR", folders.CommonDir);
  env.Set("GIT_WORK_TREE", work_tree);
  return folders.CallLimit;
}

bool PinnedHeadNames(std::string_view folder, std::string_view ref) {
  // The folders that a command there would be given, checked and their records put back as for one.
  proc::Env env;
  if (const Result<std::optional<Duration>> pinned = ApplyPin(folder, env); !pinned || !env.Has("GIT_DIR"))
    return false;
  const Result<std::string> head = os::ReadFileBeneath(env.Get("GIT_DIR"), "HEAD", kMaxRecord);
  if (!head) return false;
  // Git trims the line's end; any other spelling is left to git.
  std::string_view held = *head;
  if (held.ends_with('\n')) held.remove_suffix(1);
  if (ref.empty() || CutPrefix(held, "ref: ") != ref) return false;
  // The branch may itself be a symbolic ref, which git follows to another; a packed one cannot be.
  const Result<std::string> own = os::ReadHeadBeneath(env.Get("GIT_COMMON_DIR"), ref, 4);
  if (!own) return own.error().Is(os::kErrNotExist);
  return !own->starts_with("ref:");
}

}  // namespace qv::gitops
