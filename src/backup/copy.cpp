/*
 * Puts restored files in place so that an interrupted copy does not leave a half-written file
 * under its final name. StreamFile does this for one file with a temporary file and a rename;
 * CopyTree applies it to a tree, and ReplaceLibraries builds each folder completely in a staging
 * folder before it swaps it in.
 */
#include "backup/copy.h"

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "os/fs.h"
#include "platform/archive/stream.h"

namespace qv::backup {

Status StreamFile(std::string_view from, std::string_view to, os::Mode mode) {
  os::File source = TRY(os::File::Open(from));
  const std::string dir = path::Dir(to);
  TRY(os::MkdirAll(dir, os::kPublicDir));
  // In the same folder as the target, because a rename does not work across volumes.
  const std::string temp = path::Join(dir, "." + path::Base(to) + "." + crypto::RandomHex(6) + ".tmp");
  ScopeExit remove([&] { os::Remove(temp).Ignore(); });
  {
    os::File target = TRY(os::File::CreateNew(temp, mode));
    TRY(archive::Copy(archive::FromFile(source), archive::ToFile(target)));
    // The umask may have narrowed the mode given at creation.
    TRY(os::Chmod(temp, mode));
    TRY(target.Sync());
    TRY(target.Close());
  }
  TRY(os::Rename(temp, to));
  remove.Dismiss();
  return {};
}

Result<int64_t> CopyTree(std::string_view from, std::string_view to, const SkipFilter& skip) {
  int64_t copied = 0;
  TRY(os::Walk(from, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
    if (skip && skip(entry.Relative)) return os::WalkStep::kSkipDir;
    if (!entry.IsRegular()) return os::WalkStep::kContinue;
    const os::FileInfo info = TRY(os::Stat(entry.Path));
    // Only the owner's execute bit of the source counts; its other permissions are not carried
    // over.
    const os::Mode mode = (info.Perm & 0100) != 0 ? os::kPublicDir : os::kPublicFile;
    TRY(StreamFile(entry.Path, path::Join(std::string(to), path::FromSlash(entry.Relative)), mode));
    ++copied;
    return os::WalkStep::kContinue;
  }));
  return copied;
}

Result<int64_t> ReplaceLibraries(std::string_view from, std::string_view to) {
  int64_t copied = 0;
  for (const os::DirEntry& entry : TRY(os::ReadDir(from))) {
    if (!entry.IsDir()) continue;
    const std::string target = path::Join(std::string(to), entry.Name);
    if (os::Lstat(path::Join(target, ".git"))) continue;  // A checkout of this host's own.
    const std::string staging = path::Join(std::string(to), ".restore-" + entry.Name);
    const Status replaced = [&]() -> Status {
      // An earlier run that was cut short may have left this folder behind.
      TRY(os::RemoveAll(staging));
      TRY(os::MkdirAll(staging, os::kPublicDir));
      copied += TRY(CopyTree(path::Join(std::string(from), entry.Name), staging));
      // The old library goes only once its replacement is complete.
      TRY(os::RemoveAll(target));
      return os::Rename(staging, target);
    }();
    if (!replaced) {
      os::RemoveAll(staging).Ignore();
      return replaced.error().Wrap("{}", entry.Name);
    }
  }
  return copied;
}

}  // namespace qv::backup
