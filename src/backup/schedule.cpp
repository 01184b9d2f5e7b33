/*
 * Makes a backup when one is due and deletes the oldest beyond the number to keep. No record of
 * runs is stored: the archives in the scheduled folder are the state, the names giving their order
 * and the modification time of the last one telling when a backup was last made. Pruning follows a
 * successful Create, so a failed backup costs no older one.
 */
#include "backup/schedule.h"

#include <algorithm>

#include "backup/create.h"
#include "backup/folders.h"
#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "os/fs.h"
#include "platform/settings/store.h"

namespace qv::backup {

std::vector<std::string> ScheduledArchives() {
  std::vector<std::string> names;
  Result<std::vector<os::DirEntry>> entries = os::ReadDir(ScheduledDir());
  if (!entries) return names;
  for (const os::DirEntry& entry : *entries) {
    // Files that do not match, and folders that do, neither count as backups nor get pruned.
    if (entry.IsRegular() && entry.Name.starts_with("scheduled-") && entry.Name.ends_with(".zip")) {
      names.push_back(entry.Name);
    }
  }
  // The names hold year, month, day and time in that order, so sorting them as text sorts them by
  // age.
  std::ranges::sort(names);
  return names;
}

Result<std::string> RunScheduled(const Context& ctx, db::Pool* pool, const logging::Logger& log) {
  if (pool == nullptr || !settings::GetBool(ctx, pool, "backup_schedule_enabled", false)) {
    return std::string("Scheduled backups are off");
  }
  const int64_t interval_hours =
      std::max<int64_t>(settings::GetInt(ctx, pool, "backup_interval_hours", 24), 1);
  // At least one is kept, since zero would delete the archive just written.
  const int64_t keep = std::max<int64_t>(settings::GetInt(ctx, pool, "backup_keep", 7), 1);

  if (const std::vector<std::string> existing = ScheduledArchives(); !existing.empty()) {
    const Result<os::FileInfo> newest = os::Stat(path::Join(ScheduledDir(), existing.back()));
    // With an interval of 24 hours, an archive 23 hours old stops the run and one of 25 hours does
    // not. If its time cannot be read, a backup counts as due.
    if (newest && Clock::System().Now() - newest->ModTime < std::chrono::hours(interval_hours)) {
      return std::string("Last scheduled backup is recent");
    }
  }
  const std::string passphrase(Trim(Lookup("BACKUP_PASSPHRASE")));
  if (passphrase.size() < kMinPassphrase) {
    return Error("scheduled backups need BACKUP_PASSPHRASE (8+ characters) in the secrets store");
  }
  const bool skills = settings::GetBool(ctx, pool, "backup_include_skills", false);
  const std::string name = "scheduled-" + FormatTime(Clock::System().Now(), "%Y%m%d-%H%M%S") + ".zip";
  const CreateResult made = TRY(Create(ctx, {.Passphrase = passphrase,
                                             .IncludeSkills = skills,
                                             .OutPath = path::Join(ScheduledDir(), name),
                                             .Pool = pool,
                                             .Logger = log}));

  const std::vector<std::string> archives = ScheduledArchives();
  int64_t pruned = 0;
  // Adding keep to the index avoids an unsigned subtraction that would wrap with fewer archives
  // than keep. Three archives with keep at 2 lose only the first; one archive loses nothing.
  for (size_t i = 0; i + static_cast<size_t>(keep) < archives.size(); ++i) {
    if (os::Remove(path::Join(ScheduledDir(), archives[i]))) ++pruned;
  }
  return fmt::format("Wrote {} ({} bytes), pruned {}", made.Name, made.Size, pruned);
}

}  // namespace qv::backup
