#include "backup/leftovers.h"

#include <set>
#include <utility>

#include "backup/folders.h"
#include "base/path.h"
#include "os/fs.h"

namespace qv::backup {
namespace {

constexpr std::string_view kWorkPrefix = ".backup-work-";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kClaimName = "partial-name";
// The random part of a partial archive's name: "<archive>.<12 hex digits>.partial".
constexpr size_t kPartialHex = 12;
constexpr int kMakeAttempts = 5;

bool IsPartialName(std::string_view name) {
  if (!name.ends_with(kPartialSuffix)) return false;
  name.remove_suffix(kPartialSuffix.size());
  if (name.size() <= kPartialHex + 1 || name[name.size() - kPartialHex - 1] != '.') return false;
  for (const char c : name.substr(name.size() - kPartialHex)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether a backup holds the lock file; a file that cannot be opened is held by nobody.
Result<bool> Held(const std::string& lock_path) {
  Result<os::File> lock = os::File::Open(lock_path);
  if (!lock) return os::Exists(lock_path) ? Result<bool>(lock.error()) : false;
  const bool free = TRY(lock->TryLock());
  return !free;
}

}  // namespace

// The lock file comes first and the folder only once it is locked, so that a folder without a held lock
// beside it is never in use. A sweep may take and remove a lock file in the moment before its backup locks
// it: the backup then finds its lock gone, or taken, and tries another name.
Result<WorkFolder> WorkFolder::Make(std::string_view archive_path, std::string_view partial_path) {
  const std::string dir = path::Dir(archive_path);
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    os::File lock = TRY(os::CreateTemp(dir, std::string(kWorkPrefix) + "*" + std::string(kLockSuffix)));
    const std::string lock_path = lock.Path();
    if (!TRY(lock.TryLock()) || !os::Exists(lock_path)) continue;
    WorkFolder folder(lock_path.substr(0, lock_path.size() - kLockSuffix.size()), std::move(lock));
    TRY(os::Mkdir(folder.path_, os::kPrivateDir));
    TRY(os::WriteFile(path::Join(folder.path_, kClaimName), path::Base(partial_path), os::kPrivateFile));
    return folder;
  }
  return Errorf("backup work folder: no free name in {}", dir);
}

WorkFolder::~WorkFolder() {
  if (path_.empty()) return;
  os::RemoveAll(path_).Ignore();
  const std::string lock_path = lock_.Path();
  lock_.Close().Ignore();
  os::Remove(lock_path).Ignore();
}

Result<std::vector<std::string>> SweepLeftovers(std::string_view dir, const logging::Logger& log) {
  std::vector<std::string> removed;
  if (!os::IsDir(dir)) return removed;
  // One listing: a partial archive made after it belongs to a backup that already ran when its work folder
  // was looked at below.
  const std::vector<os::DirEntry> entries = TRY(os::ReadDir(dir));
  std::set<std::string> names;
  for (const os::DirEntry& entry : entries) names.insert(entry.Name);

  std::set<std::string> claimed;
  std::vector<std::string> dead;
  for (const os::DirEntry& entry : entries) {
    if (!entry.Name.starts_with(kWorkPrefix)) continue;
    const std::string full = path::Join(dir, entry.Name);
    std::string lock_path;
    if (entry.IsDir()) {
      lock_path = full + std::string(kLockSuffix);
    } else if (entry.IsRegular() && entry.Name.ends_with(kLockSuffix)) {
      // A lock file is looked at with its folder, or alone when its backup ended before making one.
      if (names.contains(entry.Name.substr(0, entry.Name.size() - kLockSuffix.size()))) continue;
      lock_path = full;
    } else {
      continue;
    }
    const Result<bool> held = Held(lock_path);
    if (!held) {
      log.Warn("backup: cannot tell whether a work folder is in use",
               {{"path", full}, {"err", held.error()}});
      continue;
    }
    if (*held) {
      if (Result<std::string> claim = os::ReadFile(path::Join(full, kClaimName), 4096))
        claimed.insert(*claim);
      continue;
    }
    dead.push_back(entry.Name);
    if (entry.IsDir() && names.contains(path::Base(lock_path))) dead.push_back(path::Base(lock_path));
  }
  for (const os::DirEntry& entry : entries) {
    if (entry.IsRegular() && IsPartialName(entry.Name) && !claimed.contains(entry.Name)) {
      dead.push_back(entry.Name);
    }
  }

  for (const std::string& name : dead) {
    const std::string full = path::Join(dir, name);
    const Status gone = os::RemoveAll(full);
    if (!gone) {
      log.Warn("backup: cannot remove what an interrupted backup left",
               {{"path", full}, {"err", gone.error()}});
      continue;
    }
    log.Info("backup: removed what an interrupted backup left", {{"path", full}});
    removed.push_back(name);
  }
  return removed;
}

void SweepAllLeftovers(const logging::Logger& log) {
  for (const std::string& dir : {Dir(), SafetyDir(), ScheduledDir()}) {
    const Result<std::vector<std::string>> swept = SweepLeftovers(dir, log);
    if (!swept) log.Warn("backup: sweeping interrupted backups", {{"path", dir}, {"err", swept.error()}});
  }
}

}  // namespace qv::backup
