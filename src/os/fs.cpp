/*
 * Holds the file system operations that need no system call of their own: they combine File, Stat,
 * Mkdir and their like, which differ by system. Whole-file reads go through the head reads, and
 * both kinds of temporary name through one retry loop. Where another process may act in between,
 * the code tries the operation first and judges its error, instead of relying on an earlier check.
 */
#include "os/fs.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <ranges>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/system.h"

namespace qv::os {
namespace {

// Returns the status of Close, since the destructor would drop an error that shows up only there.
// When Write fails, the destructor closes the file.
Status WriteAndClose(File file, std::string_view data) {
  TRY(file.Write(data));
  return file.Close();
}

// Calls `create` with fresh names until one is free.
template <class T>
Result<T> WithUnusedName(std::string_view dir, std::string_view pattern, auto&& create) {
  if (pattern.find_first_of(kWindows ? "/\\" : "/") != std::string_view::npos) {
    return Errorf("temporary name {}: {}", pattern, kErrInvalid);
  }
  const std::string folder = dir.empty() ? TempRoot() : std::string(dir);
  const size_t star = pattern.rfind('*');
  // "log-*.txt" splits into "log-" and ".txt". Without a star, `star` is npos, so the prefix is
  // the whole pattern and the number goes at its end.
  const std::string_view prefix = pattern.substr(0, star);
  const std::string_view suffix = star == std::string_view::npos ? "" : pattern.substr(star + 1);

  constexpr int kAttempts = 10'000;
  std::random_device random;
  for (int attempt = 1;; ++attempt) {
    Result<T> created = create(path::Join(folder, fmt::format("{}{}{}", prefix, random(), suffix)));
    // `create` must itself fail with kErrExist on a taken name, because nothing is checked
    // beforehand. Any other error ends the loop at once, and the last attempt returns whatever it
    // got.
    if (created || !created.Is(kErrExist) || attempt == kAttempts) return created;
  }
}

// The folders `names` below `folder`, each in the one before, entered only where it is a folder and made
// where it is missing, as MkdirAllBeneath makes them; `made` gets those that it made.
Status MkdirEachBeneath(std::string folder, std::span<const std::string_view> names, Mode perm,
                        std::vector<std::string>& made) {
  for (const std::string_view name : names) {
    folder = path::Join(folder, name);
    // Lstat and not Stat: a link to a folder shows up as a link and is refused below.
    Result<FileInfo> info = Lstat(folder);
    if (!info && info.Is(kErrNotExist)) {
      Status mkdir = Mkdir(folder, perm);
      if (mkdir) {
        made.push_back(folder);
        continue;
      }
      if (!mkdir.Is(kErrExist)) return mkdir;
      // What appeared meanwhile may be a file or a link, so it has to pass the same checks.
      info = Lstat(folder);  // Somebody else was faster.
    }
    if (!info) return info.error();
    if (!info->IsDir()) return Errorf("mkdir {}: {}", folder, kErrNotDir);
  }
  return {};
}

}  // namespace

Result<std::string> ReadFile(std::string_view path, size_t max_size) {
  // One byte more than allowed is enough to notice a file that is too large: with a maximum of
  // 100, at most 101 bytes are read. kNoLimit is left alone because adding 1 would wrap it to 0.
  std::string data = TRY(ReadHead(path, max_size == kNoLimit ? kNoLimit : max_size + 1));
  if (data.size() > max_size) return Errorf("read {}: {}", path, kErrTooLarge);
  return data;
}

Result<std::string> ReadHead(std::string_view path, size_t length) {
  File file = TRY(File::Open(path));
  return file.ReadAll(length);
}

Result<std::string> ReadFileBeneath(std::string_view root, std::string_view relative, size_t max_size) {
  std::string data = TRY(ReadHeadBeneath(root, relative, max_size == kNoLimit ? kNoLimit : max_size + 1));
  if (data.size() > max_size) return Errorf("read {}: {}", path::Join(root, relative), kErrTooLarge);
  return data;
}

Result<std::string> ReadHeadBeneath(std::string_view root, std::string_view relative, size_t length) {
  File file = TRY(File::OpenBeneath(root, relative));
  return file.ReadAll(length);
}

Result<File> OpenBeneathRoot(std::string_view root, std::string_view relative) {
  // The plain attempt comes first. Only if it fails and the root is itself a link is the root
  // resolved and the opening repeated, under the same rules for everything below. When resolving
  // fails, the first error is returned.
  Result<File> file = File::OpenBeneath(root, relative);
  if (file) return file;
  // Any other failure is the file's own, and stands.
  if (const Result<FileInfo> info = Lstat(root); !info || !info->IsSymlink()) return file;
  const Result<std::string> real = RealPath(root);
  if (!real) return file;
  return File::OpenBeneath(*real, relative);
}

Result<std::string> ReadTail(std::string_view path, size_t length) {
  const File file = TRY(File::Open(path));
  const auto size = static_cast<size_t>(TRY(file.Stat()).Size);
  // The minimum keeps the unsigned subtraction from wrapping: of 10 bytes, a length of 4 starts at
  // 6 and a length of 50 at 0.
  return file.ReadAt(static_cast<int64_t>(size - std::min(size, length)), length);
}

Status WriteFile(std::string_view path, std::string_view data, Mode perm) {
  return WriteAndClose(TRY(File::Create(path, perm)), data);
}

Status AppendFile(std::string_view path, std::string_view data, Mode perm) {
  return WriteAndClose(TRY(File::Append(path, perm)), data);
}

Status CopyFileTo(std::string_view from, std::string_view to, std::optional<Mode> perm) {
  File source = TRY(File::Open(from));
  const FileInfo info = TRY(source.Stat());
  if (info.IsDir()) return Errorf("copy {}: {}", from, kErrIsDir);
  // Has to come before File::Create, which would empty the source if both were one file. Comparing
  // identities also catches hard links and other spellings of the path.
  if (const auto existing = Stat(to); existing && existing->IsSameFile(info)) {
    return Errorf("copy {} onto itself: {}", from, kErrInvalid);
  }
  // Read before the target is touched, so a failure here leaves an existing target as it was.
  if (!perm) perm = TRY(Permissions(from));

  File target = TRY(File::Create(to, *perm));
  TRY(CopyContent(source, target));
  return target.Close();
}

Status CopyContent(File& from, File& to) {
  // Memory use stays at 128 KiB whatever the file's size. An empty read ends the loop, and each
  // write passes on just the bytes that were read.
  std::string buffer(size_t{128} * 1024, '\0');
  while (const size_t count = TRY(from.Read(buffer))) TRY(to.Write({buffer.data(), count}));
  return {};
}

bool Exists(std::string_view path) { return Stat(path).has_value(); }

bool IsDir(std::string_view path) {
  const auto info = Stat(path);
  return info && info->IsDir();
}

bool IsFile(std::string_view path) {
  const auto info = Stat(path);
  return info && !info->IsDir();
}

bool IsRegularFile(std::string_view path) {
  const auto info = Stat(path);
  return info && info->IsRegular();
}

Status MkdirAll(std::string_view path, Mode perm) {
  if (const auto info = Stat(path)) {
    if (info->IsDir()) return {};
    return Errorf("mkdir {}: {}", path, kErrNotDir);
  }
  // Requiring a shorter parent ends the recursion even at a path that is its own parent.
  if (const std::string parent = path::Dir(path::Clean(path)); parent.size() < path.size()) {
    TRY(MkdirAll(parent, perm));
  }
  Status made = Mkdir(path, perm);
  if (!made && IsDir(path)) return {};  // Somebody else was faster.
  return made;
}

Result<std::string> MkdirAllBeneath(std::string_view root, std::string_view relative, Mode perm) {
  const std::string slashed = path::ToSlash(relative);
  // The names point into `slashed`, which has to outlive them. Empty and "." parts are dropped, so
  // "a//./b/" gives "a" and "b".
  std::vector<std::string_view> names;
  for (const std::string_view name : Split(slashed, "/")) {
    if (name.empty() || name == ".") continue;
    if (name == "..") return Errorf("mkdir {} below {}: {}", relative, root, kErrInvalid);
    names.push_back(name);
  }
  std::vector<std::string> made;
  if (const Status all = MkdirEachBeneath(std::string(root), names, perm, made); !all) {
    // What the call made goes again, the deepest first, where it is still an empty folder.
    for (const std::string& folder : std::views::reverse(made)) RemoveEmptyDir(folder).Ignore();
    return all.error();
  }
  // Folders are made from the outside in, so the first is the topmost: with "a" present, "a/b/c"
  // gives the path of "b".
  return made.empty() ? std::string() : std::move(made.front());
}

Status CopyLink(std::string_view from, std::string_view to) {
  return CopyLink(from, to, TRY(ReadLink(from)));
}

Status Rename(std::string_view from, std::string_view to) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms. The deadline is looked at after an attempt,
  // so there is at least one.
  for (auto wait = 1ms;; wait = std::min(wait * 2, 50ms)) {
    Status renamed = RenameOnce(from, to);
    if (renamed || !kWindows) return renamed;
    // A genuine denial looks the same as a file held open, so on Windows it too is reported only
    // after the 2 s.
    const bool held_open = renamed.Is(kErrPermission) || renamed.Is(kErrInUse);
    if (!held_open || std::chrono::steady_clock::now() >= deadline) return renamed;
    std::this_thread::sleep_for(wait);
  }
}

// Climbs until a parent resolves, then appends the names on the way back: if "/a" links to "/x"
// and holds no "b", "/a/b/c" becomes "/x/b/c". Where nothing resolves up to the top, the links
// stay unresolved and no error is given.
std::string ResolveExisting(std::string_view path) {
  std::string cleaned = path::Clean(path);
  if (auto real = RealPath(cleaned)) return *std::move(real);
  const std::string parent = path::Dir(cleaned);
  if (parent == cleaned) return cleaned;
  return path::Join(ResolveExisting(parent), path::Base(cleaned));
}

Result<File> CreateTemp(std::string_view dir, std::string_view pattern, Mode perm) {
  return WithUnusedName<File>(dir, pattern, [perm](const std::string& name) {
    // kCreateNew tests and takes the name in one step, and its kErrExist is what makes
    // WithUnusedName try another.
    return File::Open(name, Access::kReadWrite, Creation::kCreateNew, perm);
  });
}

Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern) {
  return WithUnusedName<std::string>(dir, pattern, [](std::string name) -> Result<std::string> {
    // Mkdir fails on a taken name, as the retry needs; MkdirAll would accept somebody else's
    // folder.
    TRY(Mkdir(name, kPrivateDir));
    return name;
  });
}

}  // namespace qv::os
