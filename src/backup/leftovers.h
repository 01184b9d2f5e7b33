#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "os/file.h"
#include "platform/logging/logger.h"

// What a backup that was killed half-way leaves beside its archive: the work folder with the database's
// unencrypted dump, and the partial archive. A backup that runs marks both as its own until it ends.
namespace qv::backup {

// Held by a running backup: its work folder, beside it a locked file that tells the sweep the folder is in
// use, and in it the name of the partial archive it writes, recorded before the partial exists.
class WorkFolder {
 public:
  // Makes the work folder beside `archive_path` and claims `partial_path`, which must sit in the same
  // folder.
  static Result<WorkFolder> Make(std::string_view archive_path, std::string_view partial_path);

  WorkFolder(WorkFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
  WorkFolder& operator=(WorkFolder&&) = delete;
  // Removes the folder and all it holds.
  ~WorkFolder();

  const std::string& Path() const { return path_; }

 private:
  WorkFolder(std::string path, os::File lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  WorkFolder() = default;

  std::string path_;
  os::File lock_;
};

// Removes from `dir` the work folders and partial archives of backups that no longer run, and only those;
// complete archives and anything else stay. Returns the names removed.
Result<std::vector<std::string>> SweepLeftovers(std::string_view dir, const logging::Logger& log);

// SweepLeftovers over the backup folder and its safety and scheduled folders; failures are logged.
void SweepAllLeftovers(const logging::Logger& log);

}  // namespace qv::backup
