#include "platform/atomicfile/atomicfile.h"

#include <string>
#include <utility>

#include "base/path.h"
#include "base/scope_exit.h"
#include "base/sync.h"
#include "os/file.h"
#include "os/fs.h"
#include "platform/filelock/filelock.h"

namespace qv::atomicfile {
namespace {

KeyedMutex& PathMutexes() {
  static KeyedMutex mutexes;
  return mutexes;
}

Status Fill(os::File file, std::string_view data, os::Mode perm) {
  TRY(file.Write(data));
  os::Chmod(file.Path(), perm).Ignore();  // Undoes the umask; not every file system has permissions.
  TRY(file.Sync());
  return file.Close();
}

Result<os::File> LockSibling(const Context& ctx, std::string_view target) {
  TRY(os::MkdirAll(path::Dir(target), os::kPrivateDir));
  os::File file = TRY(os::File::Open(std::string(target) + ".lock", os::Access::kReadWrite,
                                     os::Creation::kOpenOrCreate, os::kPrivateFile));
  TRY(filelock::ExclusiveContext(ctx, file));
  return file;
}

}  // namespace

Status WriteMode(std::string_view path, std::string_view data, os::Mode perm) {
  const std::string dir = path::Dir(path);
  TRY(os::MkdirAll(dir, os::kPrivateDir));
  os::File file = TRY(os::CreateTemp(dir, "." + path::Base(path) + ".*.tmp", perm));
  const std::string temp = file.Path();
  ScopeExit discard([&] { os::Remove(temp).Ignore(); });
  TRY(Fill(std::move(file), data, perm));
  TRY(os::Rename(temp, path));
  discard.Dismiss();
  return {};
}

Status Write(std::string_view path, std::string_view data, os::Mode perm) {
  return WriteMode(path, data, os::Permissions(path).value_or(perm));
}

Status WithLock(const Context& ctx, std::string_view path, const std::function<Status()>& rewrite) {
  const auto gave_up = [&] { return ctx.Err().Wrap("atomicfile: gave up waiting to rewrite {}", path); };

  const Result<Hold> turn = PathMutexes().Lock(ctx, path::Clean(path));
  if (!turn) return gave_up();
  const Result<os::File> lock = LockSibling(ctx, path);
  if (!lock && ctx.Done()) return gave_up();
  return rewrite();
}

}  // namespace qv::atomicfile
