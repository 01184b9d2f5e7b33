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

SetupCheck FolderCheck(const Topic& topic, const std::string& folder) {
  if (folder.empty()) return topic.Warn("not set", "Set it on the Settings page.", "/settings");
  if (os::IsDir(folder)) return topic.Ok(folder);
  return topic.Warn(folder + " does not exist yet",
                    "The worker creates it on first use; create it yourself only if that fails.");
}

}  // namespace

Checks PathChecks(const Installation& site) {
  return {EnvFileCheck(site), FolderCheck({"worktree_dir", "Worktree directory"}, site.Settings->WorktreeDir),
          FolderCheck({"log_dir", "Log directory"}, site.Settings->LogDir)};
}

}  // namespace qv::setup
