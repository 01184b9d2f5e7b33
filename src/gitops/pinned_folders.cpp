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
  // What the git folder's "commondir" held; nothing when it had none, as a checkout's own ".git" has not.
  std::optional<std::string> Common;
  // The paths by which the checkout was named, besides its real one.
  std::set<std::string> Aliases;
  int Users = 0;
};

using Pins = std::map<std::string, Pinned, std::less<>>;  // By the checkout's real path.

constexpr size_t kMaxRecord = 4096;

// A "commondir" as it is now: nothing when there is none, an error for one that is no small plain file,
// which is never opened, as it may be a pipe that never ends.
Result<std::optional<std::string>> ReadRecord(const std::string& path) {
  const auto info = os::Lstat(path);
  if (!info) {
    if (info.error().Is(os::kErrNotExist)) return std::nullopt;
    return info.error();
  }
  if (!info->IsRegular() || info->Size > static_cast<int64_t>(kMaxRecord))
    return Error("no small plain file");
  return TRY(os::ReadFile(path, kMaxRecord));
}

Guarded<Pins>& Registry() {
  static Guarded<Pins> pins;
  return pins;
}

// The git folders of a checkout at its top, as git finds them now; nothing for any other folder.
std::optional<Pinned> Note(const Context& ctx, const std::string& real) {
  const GitResult found = RunGit(ctx, {"-C", Verbatim(real), "rev-parse", "--path-format=absolute",
                                       "--show-toplevel", "--git-dir", "--git-common-dir"});
  const std::vector<std::string> lines = ToStrings(Split(found.Answer(), "\n"));
  if (lines.size() != 3 || path::Clean(lines[0]) != real) return std::nullopt;
  auto git_dir = os::RealPath(lines[1]);
  auto common_dir = os::RealPath(lines[2]);
  if (!git_dir || !common_dir) return std::nullopt;
  auto git_dir_seen = os::Stat(*git_dir);
  auto common_dir_seen = os::Stat(*common_dir);
  if (!git_dir_seen || !common_dir_seen) return std::nullopt;
  auto common = ReadRecord(path::Join(*git_dir, "commondir"));
  if (!common) return std::nullopt;
  return Pinned{std::move(*git_dir),
                std::move(*common_dir),
                *git_dir_seen,
                *common_dir_seen,
                std::move(*common),
                {},
                0};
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

GitFolderPin GitFolderPin::Pin(const Context& ctx, std::span<const std::string> checkouts) {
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
      pin.checkouts_.push_back(*real);
      return true;
    };
    if (share(*Registry().Lock())) continue;
    // Noted outside the lock, as it runs git; a run that noted the same checkout meanwhile wins.
    std::optional<Pinned> noted = Note(ctx, *real);
    if (!noted) continue;
    auto pins = Registry().Lock();
    if (share(*pins)) continue;
    noted->Users = 1;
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

Status ApplyPin(std::string_view folder, proc::Env& env) {
  if (folder.empty() || !path::IsAbs(folder)) return {};
  std::string work_tree;
  std::optional<Pinned> pinned;
  {
    const auto pins = Registry().Lock();
    if (pins->empty()) return {};
    const std::string clean = path::Clean(folder);
    const Pins::value_type* holding = Holding(*pins, clean);
    if (!holding) {
      // Named by a path of its own, through a link.
      if (auto real = os::RealPath(clean)) holding = Holding(*pins, *real);
    }
    if (!holding) return {};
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
  // Git takes the refs from the repository that the git folder's "commondir" names, whatever the
  // environment says, so one that was rewritten is put back first.
  const std::string record = path::Join(folders.GitDir, "commondir");
  if (const auto now = ReadRecord(record); !now || *now != folders.Common) {
    const Status put = [&]() -> Status {
      if (!now || *now) TRY(os::RemoveAll(record));
      if (folders.Common) TRY(os::WriteFile(record, *folders.Common, os::kPublicFile));
      return {};
    }();
    if (!put) {
      return put.error().Wrap("refusing to run git in {}: {} was rewritten and could not be put back",
                              Quoted(folder), Quoted(record));
    }
    logging::Default().Warn("put back the record of a git folder, which named another repository",
                            {{"path", record}, {"checkout", work_tree}});
  }
  env.Set("GIT_DIR", folders.GitDir);
  env.Set("GIT_COMMON_DIR", folders.CommonDir);
  env.Set("GIT_WORK_TREE", work_tree);
  return {};
}

}  // namespace qv::gitops
