/*
 * PathChecks reports whether the .env file can be written and whether the worktree and log folders
 * are set and present. Only the file can yield a Missing, since saving settings depends on it; a
 * folder gives at most a warning, as the worker creates it.
 */
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "os/fs.h"
#include "setup/sections.h"

namespace qv::setup {
namespace {

SetupCheck EnvFileCheck(const Installation& site) {
  const Topic topic{"env_file", "Configuration file"};
  if (site.EnvWritable) return topic.Ok(site.EnvPath + " is writable");
  return topic.Missing(
      site.EnvPath + " cannot be written — settings changes and secrets key generation will fail",
      "Fix the file's ownership or permissions.", "/settings");
}

// While the folder is not set the worker uses the default one under the state root, which the fix names.
SetupCheck FolderCheck(const Topic& topic, std::string_view key, const std::string& setting,
                       const std::string& folder) {
  // `setting` is the raw value and only tells whether one was given; `folder` is the resolved
  // path. With LOG_DIR empty the row says "not set" and names LogRoot(), even if that folder
  // exists already.
  if (setting.empty()) {
    return topic.Warn(
        "not set",
        fmt::format("Set it on the Settings page. Here, set {} in .env; while it is not set, the "
                    "worker uses {}.",
                    key, folder),
        "/settings");
  }
  if (os::IsDir(folder)) return topic.Ok(folder);
  return topic.Warn(folder + " does not exist yet",
                    "The worker creates it on first use; create it yourself only if that fails.");
}

}  // namespace

Checks PathChecks(const Installation& site) {
  const config::Settings& settings = *site.Settings;
  return {EnvFileCheck(site),
          FolderCheck({"worktree_dir", "Worktree directory"}, "WORKTREE_DIR", settings.WorktreeDir,
                      settings.WorktreeRoot()),
          FolderCheck({"log_dir", "Log directory"}, "LOG_DIR", settings.LogDir, settings.LogRoot())};
}

}  // namespace qv::setup
