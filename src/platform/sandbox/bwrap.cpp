#include "platform/sandbox/bwrap.h"

#include <algorithm>

#include "base/path.h"
#include "os/fs.h"

namespace qv::sandbox::internal {
namespace {

using Paths = std::vector<std::string>;

// A parent sorts before the folders in it, so that each is mounted before what lies inside it.
Paths Sorted(Paths paths) {
  for (std::string& each : paths) each = path::Clean(each);
  std::ranges::sort(paths);
  const auto repeats = std::ranges::unique(paths);
  paths.erase(repeats.begin(), repeats.end());
  return paths;
}

void Append(Paths& args, std::initializer_list<std::string_view> more) {
  for (const std::string_view each : more) args.emplace_back(each);
}

// Mounted after the folders to write, so that a denied path inside one of them stays hidden.
void Deny(Paths& args, const Paths& denied) {
  Paths hidden_folders;
  for (const std::string& each : Sorted(denied)) {
    // Nothing is there to hide. The program cannot make it, but what others make there while it runs shows,
    // so the policy is computed afresh for each start.
    if (!os::Exists(each)) continue;
    const bool covered = std::ranges::any_of(
        hidden_folders, [&](const std::string& folder) { return path::IsWithin(folder, each); });
    if (covered) continue;
    if (os::IsDir(each)) {
      // Empty, and neither to be opened nor to be changed.
      Append(args, {"--perms", "0000", "--tmpfs", each, "--remount-ro", each});
      hidden_folders.push_back(each);
    } else {
      // Device files cannot be opened on the sandbox's mounts, so reading it is refused.
      Append(args, {"--ro-bind", "/dev/null", each});
    }
  }
}

}  // namespace

std::vector<std::string> BwrapCommand(const std::string& bwrap, const std::vector<std::string>& argv,
                                      std::string_view run_dir, const Policy& policy) {
  Paths args{bwrap};
  Append(args, {"--unshare-all", "--share-net", "--die-with-parent", "--cap-drop", "ALL"});
  Append(args, {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  Paths writable = policy.WriteDirs;
  if (!policy.Worktree.empty()) writable.push_back(policy.Worktree);
  if (!run_dir.empty()) writable.emplace_back(run_dir);
  for (const std::string& dir : Sorted(std::move(writable))) Append(args, {"--bind", dir, dir});
  Deny(args, policy.DenyPaths);
  args.emplace_back("--");
  args.insert(args.end(), argv.begin(), argv.end());
  return args;
}

}  // namespace qv::sandbox::internal
