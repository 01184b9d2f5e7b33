/*
 * Remembers for each task and path the digest of the last read with the stat taken before it, and
 * gives the digest back only while a new stat agrees. Remember, Digest and Forget each hold the
 * lock throughout, and ForgetOldest relies on the lock that Remember already holds. The file count
 * spans all tasks and must change with each entry added or erased.
 */
#include "artifacts/folders/unchanged.h"

#include <algorithm>
#include <utility>

namespace qv::artifacts::folders {
namespace {

// The change time moves with every write and cannot be set back by a program, so it also catches a
// rewrite whose modification time was restored.
bool SameFile(const os::FileInfo& a, const os::FileInfo& b) {
  return a.IsRegular() && b.IsRegular() && a.IsSameFile(b) && a.Size == b.Size && a.ModTime == b.ModTime &&
         a.ChangeTime == b.ChangeTime;
}

// The later of the two times counts, and the bound is inclusive: a file changed at 9:00:00 and
// read at 9:00:03 is still too fresh, and one nanosecond later it is not.
bool ChangedJustBefore(const UnchangedFiles::Read& read) {
  return std::max(read.Stat.ModTime, read.Stat.ChangeTime) + kRacyWindow >= read.ReadAt;
}

}  // namespace

std::optional<std::string> UnchangedFiles::Digest(int64_t task_id, std::string_view logical_path,
                                                  const os::FileInfo& now, uint64_t redaction) const {
  const auto state = state_.Lock();
  const auto task = state->Tasks.find(task_id);
  if (task == state->Tasks.end()) return std::nullopt;
  const auto file = task->second.find(logical_path);
  if (file == task->second.end()) return std::nullopt;
  const Read& read = file->second.Last;
  if (read.Redaction != redaction || ChangedJustBefore(read) || !SameFile(read.Stat, now))
    return std::nullopt;
  // Copied out while the lock is held, since the entry may be replaced or erased afterwards.
  return read.Digest;
}

void UnchangedFiles::Remember(int64_t task_id, std::string logical_path, Read read) {
  const auto state = state_.Lock();
  StringMap<Entry>& files = state->Tasks[task_id];
  auto [file, added] = files.try_emplace(std::move(logical_path));
  // A repeated read also gets a new order number, so it becomes the youngest entry.
  file->second = {.Last = std::move(read), .Order = state->Next++};
  // Only a new path raises the count. The entry just stored has the highest number, so it is not
  // the one that goes.
  if (added && ++state->Files > kMaxFiles) state->ForgetOldest();
}

void UnchangedFiles::Forget(int64_t task_id, std::string_view logical_path) {
  const auto state = state_.Lock();
  const auto task = state->Tasks.find(task_id);
  if (task == state->Tasks.end()) return;
  if (const auto file = task->second.find(logical_path); file != task->second.end()) {
    task->second.erase(file);
    --state->Files;
  }
  if (task->second.empty()) state->Tasks.erase(task);
}

// Rare enough, once the table is full, that a walk over it costs less than keeping the order apart.
void UnchangedFiles::State::ForgetOldest() {
  auto oldest_task = Tasks.end();
  StringMap<Entry>::iterator oldest;
  for (auto task = Tasks.begin(); task != Tasks.end(); ++task) {
    for (auto file = task->second.begin(); file != task->second.end(); ++file) {
      // While no candidate is chosen, oldest points at nothing and must not be read; the first
      // test guards that.
      if (oldest_task == Tasks.end() || file->second.Order < oldest->second.Order) {
        oldest_task = task;
        oldest = file;
      }
    }
  }
  if (oldest_task == Tasks.end()) return;
  oldest_task->second.erase(oldest);
  --Files;
  if (oldest_task->second.empty()) Tasks.erase(oldest_task);
}

}  // namespace qv::artifacts::folders
