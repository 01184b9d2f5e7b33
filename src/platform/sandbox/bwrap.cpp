#include "platform/sandbox/bwrap.h"

#include <algorithm>
#include <utility>

#include "base/path.h"
#include "os/fs.h"

namespace qv::sandbox::internal {
namespace {

using Paths = std::vector<std::string>;

// What the sandbox makes of a path. At one path a folder to write comes first and a path to deny last, so
// that the denial holds.
enum class Reach { kWrite, kRead, kHide };

struct Mount {
  std::string Path;
  internal::Reach Kind;
  std::string From;  // Where the folder lies, when not at Path.

  auto operator<=>(const Mount&) const = default;
};

void Append(Paths& args, std::initializer_list<std::string_view> more) {
  for (const std::string_view each : more) args.emplace_back(each);
}

// In path order, so that a folder is mounted before what lies inside it, and each mount shows through those
// below it: a folder to write or to read inside a hidden one is opened again, a path to deny inside one of
// those is hidden again.
std::vector<Mount> Ordered(const Policy& policy, std::string_view run_dir) {
  std::vector<Mount> mounts;
  const auto add = [&](std::string_view each, Reach reach) {
    mounts.push_back({path::Clean(os::ResolveExisting(each)), reach});
  };
  for (const std::string& dir : policy.WriteDirs) add(dir, Reach::kWrite);
  for (const ShownFolder& shown : policy.ShownFolders) {
    mounts.push_back({path::Clean(os::ResolveExisting(shown.At)),
                      shown.ReadOnly ? Reach::kRead : Reach::kWrite,
                      path::Clean(os::ResolveExisting(shown.From))});
  }
  if (!policy.Worktree.empty()) add(policy.Worktree, Reach::kWrite);
  if (!run_dir.empty()) add(run_dir, Reach::kWrite);
  for (const std::string& dir : policy.ReadDirs) add(dir, Reach::kRead);
  for (const std::string& denied : policy.DenyPaths) add(denied, Reach::kHide);
  std::ranges::sort(mounts);
  const auto repeats = std::ranges::unique(mounts);
  mounts.erase(repeats.begin(), repeats.end());
  return mounts;
}

// Whether the innermost of the mounts made so far that holds `path` hides it. Those that hold it lie on one
// line, and of two at one path the later is on top.
bool Hidden(const std::vector<Mount>& made, std::string_view path) {
  const Mount* inner = nullptr;
  for (const Mount& mount : made) {
    const bool holds = path::Equal(mount.Path, path) || path::IsWithin(mount.Path, path);
    if (holds && (inner == nullptr || inner->Path.size() <= mount.Path.size())) inner = &mount;
  }
  return inner != nullptr && inner->Kind == Reach::kHide;
}

// Whether a folder to write or to read lies inside `folder`.
bool OpensInside(const std::vector<Mount>& mounts, std::string_view folder) {
  return std::ranges::any_of(mounts, [&](const Mount& mount) {
    return mount.Kind != Reach::kHide && path::IsWithin(folder, mount.Path);
  });
}

}  // namespace

std::vector<std::string> BwrapCommand(const std::string& bwrap, const std::vector<std::string>& argv,
                                      std::string_view run_dir, const Policy& policy) {
  Paths args{bwrap};
  Append(args, {"--unshare-all", "--share-net", "--die-with-parent", "--cap-drop", "ALL"});
  Append(args, {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  const std::vector<Mount> mounts = Ordered(policy, run_dir);
  std::vector<Mount> made;
  Paths hidden_folders;
  for (const Mount& mount : mounts) {
    const std::string& at = mount.Path;
    switch (mount.Kind) {
      case Reach::kWrite:
        Append(args, {"--bind", mount.From.empty() ? at : mount.From, at});
        break;
      case Reach::kRead:
        if (!mount.From.empty()) {
          Append(args, {"--ro-bind", mount.From, at});
          break;
        }
        // Readable already unless a hidden folder holds it.
        if (!Hidden(made, at) || !os::Exists(at)) continue;
        Append(args, {"--ro-bind", at, at});
        break;
      case Reach::kHide:
        // Nothing is there to hide. The program cannot make it, but what others make there while it runs
        // shows, so the policy is computed afresh for each start.
        if (!os::Exists(at) || Hidden(made, at)) continue;
        if (os::IsDir(at)) {
          // Empty. One that holds folders opened again may be passed through to them, not listed; it is
          // made read-only once they are mounted.
          Append(args, {"--perms", OpensInside(mounts, at) ? "0111" : "0000", "--tmpfs", at});
          hidden_folders.push_back(at);
        } else {
          // Device files cannot be opened on the sandbox's mounts, so reading it is refused.
          Append(args, {"--ro-bind", "/dev/null", at});
        }
        break;
    }
    made.push_back(mount);
  }
  for (const std::string& folder : hidden_folders) Append(args, {"--remount-ro", folder});
  args.emplace_back("--");
  args.insert(args.end(), argv.begin(), argv.end());
  return args;
}

}  // namespace qv::sandbox::internal
