#include "gitops/run_boundary/special_entries.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include <fmt/core.h>

#include "base/path.h"
#include "base/thread_group.h"
#include "os/fs.h"

namespace qv::gitops {

namespace {

constexpr size_t kListingThreads = 4;
// Folders two levels below the git folder to a thread: a common folder's objects alone lie in up to 256.
constexpr size_t kFoldersPerThread = 16;

// Notes what of the folders `at` below `root`, each named below it ("" for `root` itself), is neither a plain
// file nor a folder, and gives the folders that they hold. One that cannot be listed is passed over.
std::vector<std::string> ListFolders(const std::string& root, const std::vector<std::string>& at,
                                     SpecialEntries& found) {
  std::vector<std::string> folders;
  for (const std::string& relative : at) {
    const auto entries = os::ReadDir(relative.empty() ? root : path::Join(root, relative));
    if (!entries) continue;
    for (const os::DirEntry& entry : *entries) {
      std::string name = relative.empty() ? entry.Name : fmt::format("{}/{}", relative, entry.Name);
      if (entry.IsDir()) {
        folders.push_back(std::move(name));
      } else if (!entry.IsRegular()) {
        SpecialEntry special{name, entry.Type, ""};
        if (entry.IsSymlink()) special.Target = os::ReadLink(path::Join(root, name)).value_or("");
        found.emplace(std::move(name), std::move(special));
      }
    }
  }
  return folders;
}

}  // namespace

SpecialEntries FindSpecialEntries(std::string_view folder) {
  SpecialEntries found;
  os::Walk(
      folder,
      [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
        if (entry.IsDir() || entry.IsRegular()) return os::WalkStep::kContinue;
        SpecialEntry special{entry.Relative, entry.Type, ""};
        if (entry.IsSymlink()) special.Target = os::ReadLink(entry.Path).value_or("");
        found.emplace(entry.Relative, std::move(special));
        return os::WalkStep::kContinue;
      },
      os::Unreadable::kSkip)
      .Ignore();
  return found;
}

SpecialEntries FindSpecialEntriesBeside(std::string_view folder) {
  const std::string root(folder);
  SpecialEntries found;
  // What lies two levels below, mostly the objects' folders, is listed side by side.
  const std::vector<std::string> below = ListFolders(root, ListFolders(root, {""}, found), found);
  std::vector<SpecialEntries> parts(1 + std::min(kListingThreads - 1, below.size() / kFoldersPerThread));
  std::atomic<size_t> next = 0;
  const auto list = [&](size_t part) {
    for (size_t i = next++; i < below.size(); i = next++) {
      for (std::vector<std::string> folders{below[i]}; !folders.empty();)
        folders = ListFolders(root, folders, parts[part]);
    }
  };
  try {
    RunBeside(parts.size(), list);
  } catch (const std::system_error&) {
    // No thread could be had: the helpers that started have ended, and what none of them took is listed here.
    list(parts.size() - 1);
  }
  for (SpecialEntries& part : parts) found.merge(part);
  return found;
}

std::vector<SpecialEntry> Unnoted(const SpecialEntries& noted, const SpecialEntries& now) {
  std::vector<SpecialEntry> unnoted;
  for (const auto& [name, entry] : now) {
    const auto was = noted.find(name);
    if (was == noted.end() || was->second != entry) unnoted.push_back(entry);
  }
  return unnoted;
}

std::string Describe(std::string_view folder, const SpecialEntry& entry) {
  return fmt::format("{} ({})", path::Join(folder, entry.Name),
                     entry.Type == os::FileType::kSymlink ? "a link, which git would follow"
                                                          : "a pipe or device, on which git would wait");
}

std::vector<std::string> RemoveUnnoted(std::string_view folder, const SpecialEntries& noted,
                                       const std::vector<SpecialEntry>& planted) {
  std::vector<std::string> done;
  for (const SpecialEntry& entry : planted) {
    const std::string at = path::Join(folder, entry.Name);
    // Only the entry itself goes: a link is removed, never what it leads to.
    Status undone = os::Remove(at);
    if (const auto was = noted.find(entry.Name);
        undone && was != noted.end() && was->second.Type == os::FileType::kSymlink) {
      undone = os::Symlink(was->second.Target, at);
    }
    if (undone) {
      done.push_back(Describe(folder, entry));
    } else {
      done.push_back(
          fmt::format("{} (could not be undone: {})", Describe(folder, entry), undone.error().Message()));
    }
  }
  return done;
}

RefFiles NoteRefFiles(std::string_view folder) {
  RefFiles noted;
  size_t total = 0;
  const auto note = [&](const std::string& name) {
    if (total >= kMaxNotedRefs) return;
    if (auto held = os::ReadFileBeneath(folder, name, kMaxNotedRefs - total)) {
      total += held->size();
      noted.emplace(name, std::move(*held));
    }
  };
  // Those of the folder, and the HEAD and own refs of each worktree whose record lies below it.
  const auto note_git_dir = [&](const std::string& below) {
    const auto name = [&](std::string_view rest) {
      return below.empty() ? std::string(rest) : below + "/" + std::string(rest);
    };
    for (const std::string_view file : {"HEAD", "packed-refs"}) {
      if (const auto info = os::Lstat(path::Join(folder, name(file))); info && info->IsRegular())
        note(name(file));
    }
    os::Walk(
        path::Join(folder, name("refs")),
        [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
          if (entry.IsRegular()) note(name("refs/" + entry.Relative));
          return os::WalkStep::kContinue;
        },
        os::Unreadable::kSkip)
        .Ignore();
  };
  note_git_dir("");
  if (const auto worktrees = os::ReadDir(path::Join(folder, "worktrees"))) {
    for (const os::DirEntry& entry : *worktrees) {
      if (entry.IsDir()) note_git_dir("worktrees/" + entry.Name);
    }
  }
  return noted;
}

std::vector<std::string> PutBackRefFiles(std::string_view folder, const RefFiles& noted,
                                         const std::vector<SpecialEntry>& removed) {
  std::vector<std::string> done;
  for (const auto& [name, held] : noted) {
    const bool behind = std::ranges::any_of(removed, [&](const SpecialEntry& entry) {
      return name == entry.Name || (name.starts_with(entry.Name) && name[entry.Name.size()] == '/');
    });
    if (!behind) continue;
    const std::string at = path::Join(folder, name);
    if (const auto info = os::Lstat(at); info && info->IsRegular()) continue;
    Status put = os::MkdirAll(path::Dir(at));
    if (put) put = os::WriteFile(at, held);
    done.push_back(put ? fmt::format("{} (put back as it was noted)", at)
                       : fmt::format("{} (could not be put back: {})", at, put.error().Message()));
  }
  return done;
}

}  // namespace qv::gitops
