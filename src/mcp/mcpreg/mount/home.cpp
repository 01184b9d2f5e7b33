#include "mcp/mcpreg/mount/home.h"

#include <algorithm>

#include "base/path.h"
#include "base/scope_exit.h"
#include "os/error.h"
#include "os/fs.h"

namespace qv::mcpreg {
namespace {

// `hidden` holds paths below `from`. The folders on the way to one become real, so that it can be left out.
Status MirrorDir(const std::string& from, const std::string& to, const std::vector<std::string>& hidden) {
  const auto entries = os::ReadDir(from);
  // A folder that does not exist mirrors as an empty one.
  if (entries.Is(os::kErrNotExist)) return {};
  if (!entries) return entries.error();
  for (const os::DirEntry& entry : *entries) {
    const std::string source = path::Join(from, entry.Name);
    const std::string target = path::Join(to, entry.Name);
    const auto is_source = [&](const std::string& path) { return path::Equal(source, path); };
    const auto below_source = [&](const std::string& path) { return path::IsWithin(source, path); };
    if (std::ranges::any_of(hidden, is_source)) continue;
    // To hide a/b/c, a and a/b become real folders whose other entries are linked. A link to a
    // itself would bring c back.
    if (std::ranges::any_of(hidden, below_source) && os::IsDir(source)) {
      TRY(os::Mkdir(target, os::kPrivateDir));
      TRY(MirrorDir(source, target, hidden));
    } else {
      TRY(os::Symlink(source, target));
    }
  }
  return {};
}

}  // namespace

Result<std::string> BuildHome(std::string_view home, const std::vector<std::string>& hide,
                              const StringMap<std::string>& files) {
  if (home.empty()) return Error("no home directory to mirror");
  // The links need absolute targets, as a relative one would be resolved from the folder that
  // holds the link.
  const std::string real = TRY(os::Abs(home));
  std::vector<std::string> hidden = hide;
  // Replaced files are hidden too. Otherwise the write below could go through a link into the
  // user's own file.
  AppendAll(hidden, Keys(files));
  for (std::string& relative : hidden) relative = path::Join(real, relative);

  const std::string mirror = TRY(os::MkdirTemp("", "mcp-home-*"));
  ScopeExit discard([&] { os::RemoveAll(mirror).Ignore(); });
  TRY(MirrorDir(real, mirror, hidden));
  for (const auto& [relative, content] : files) {
    const std::string file = path::Join(mirror, relative);
    // The folder may be absent from the home, or hidden as a whole.
    TRY(os::MkdirAll(path::Dir(file), os::kPrivateDir));
    TRY(os::WriteFile(file, content, os::kPrivateFile));
  }
  discard.Dismiss();
  return mirror;
}

}  // namespace qv::mcpreg
