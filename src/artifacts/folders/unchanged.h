#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/collections.h"
#include "base/guarded.h"
#include "os/file_info.h"

// What the last read of each result-folder file found, so that a file that has not changed since is not read
// again. Like git's index, it trusts a file's size, times, device and inode only when the file had not
// changed shortly before it was read: a write just after the read can leave all of them as they were.
namespace qv::artifacts::folders {

// A file changed this close before its read may change again without a new timestamp. It covers the
// kernel's coarse clock for file times and the two seconds of FAT.
inline constexpr Duration kRacyWindow = 3s;

class UnchangedFiles {
 public:
  // At most this many files are remembered; past it the oldest reads are forgotten first.
  static constexpr size_t kMaxFiles = 4096;

  struct Read {
    os::FileInfo Stat;     // Of the opened file, just before it was read.
    Time ReadAt{};         // From the wall clock, before that stat.
    uint64_t Redaction{};  // vault::RedactionGeneration() when it was filed.
    std::string Digest;    // What the artifact's row named once the content was filed.
  };

  // The digest filed for the task's file at the path, when `now` still shows the file that was read and its
  // content was masked by the same values as now.
  std::optional<std::string> Digest(int64_t task_id, std::string_view logical_path, const os::FileInfo& now,
                                    uint64_t redaction) const;

  void Remember(int64_t task_id, std::string logical_path, Read read);
  void Forget(int64_t task_id, std::string_view logical_path);

 private:
  struct Entry {
    Read Last;
    uint64_t Order = 0;  // Of its Remember among all.
  };
  struct State {
    std::map<int64_t, StringMap<Entry>> Tasks;
    size_t Files = 0;
    uint64_t Next = 0;

    void ForgetOldest();
  };

  Guarded<State> state_;
};

}  // namespace qv::artifacts::folders
