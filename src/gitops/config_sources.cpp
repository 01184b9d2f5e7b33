#include "gitops/config_sources.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "base/collections.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "gitops/run_boundary/run_boundary.h"
#include "os/error.h"
#include "os/fs.h"
#include "os/system.h"

namespace qv::gitops {
namespace {

// A configuration file past this is not remembered.
constexpr size_t kMaxContent = 256 * 1024;

// The kernel's coarse clock, which stamps file times, ticks at least a hundred times a second. A file
// system whose times hold whole milliseconds may keep them coarser still, FAT's to two seconds.
constexpr Duration kFineWindow = 20ms;
constexpr Duration kCoarseWindow = 3s;

// The variables that name the repository's folders, or the one file that "git config" reads instead of all.
constexpr auto kNamingVariables = std::to_array<std::string_view>(
    {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES", "GIT_CONFIG"});

// `path`, when relative, in `base`.
std::string Resolved(std::string_view base, std::string_view path) {
  return path::Clean(path::IsAbs(path) ? std::string(path) : path::Join(base, path));
}

bool Coarse(Time time) { return time.time_since_epoch() % 1ms == Duration::zero(); }

// The operator's configuration files that git may read by `env`: those of the system and the user's.
std::vector<std::string> OperatorFiles(const proc::Env& env, std::string_view folder) {
  std::vector<std::string> files;
  const auto add = [&](std::string_view file) {
    if (!file.empty()) files.push_back(Resolved(folder, file));
  };
  add(env.Get("GIT_CONFIG_SYSTEM"));
  add("/etc/gitconfig");
  add(env.Get("GIT_CONFIG_GLOBAL"));
  const std::string home = env.Get("HOME");
  const std::string xdg = env.Get("XDG_CONFIG_HOME");
  if (!xdg.empty()) add(path::Join(xdg, "git", "config"));
  if (!home.empty()) {
    add(path::Join(home, ".config", "git", "config"));
    add(path::Join(home, ".gitconfig"));
  }
  return files;
}

// The value of one line of git's setup trace, "<time> <source> setup: <name>: <value>", when there is
// exactly one such line. A value with a backslash is refused, since git quotes line ends with one.
std::optional<std::string> SetupValue(std::string_view trace, std::string_view name) {
  const std::string marker = fmt::format(" setup: {}: ", name);
  std::optional<std::string> found;
  for (const std::string_view line : Lines(trace)) {
    const size_t at = line.find(marker);
    if (at == std::string_view::npos) continue;
    const std::string_view value = line.substr(at + marker.size());
    if (found || value.empty() || ContainsAnyChar(value, "\\")) return std::nullopt;
    found = std::string(value);
  }
  return found;
}

bool IsSetupTraceLine(std::string_view line) {
  return std::ranges::any_of(
      std::to_array<std::string_view>({"git_dir", "git_common_dir", "worktree", "cwd", "prefix"}),
      [&](std::string_view name) {
        return line.find(fmt::format(" setup: {}: ", name)) != std::string_view::npos;
      });
}

// The entry that was seen, when there is one.
template <class Seen>
const Seen* Present(const Seen* seen) {
  return seen && seen->Info ? seen : nullptr;
}

template <class Seen>
bool Absent(const Seen* seen) {
  return seen && !seen->Info;
}

// The content of a file of the repository's, which `info` describes as a look found it. A run may have
// renamed another into its place since, a pipe among them, so it is opened through no link and without
// waiting, and must be the very file; `info` then tells what the open file is, as its content does. Its
// folder may be the one that the command runs in, which the caller may name through a link.
std::optional<std::string> ReadOwnFile(const std::string& path, os::FileInfo& info) {
  Result<os::File> file = os::OpenBeneathRoot(path::Dir(path), path::Base(path));
  if (!file) return std::nullopt;
  const Result<os::FileInfo> opened = file->Stat();
  if (!opened || !opened->IsSameFile(info)) return std::nullopt;
  Result<std::string> content = file->ReadAll(kMaxContent + 1);
  if (!content || content->size() > kMaxContent) return std::nullopt;
  info = *opened;
  return std::move(*content);
}

bool SameEntry(const os::FileInfo& a, const os::FileInfo& b) {
  return a.Type == b.Type && a.Device == b.Device && a.Index == b.Index && a.Perm == b.Perm;
}

}  // namespace

std::optional<ConfigSources> ConfigSources::Look(std::string_view folder, const proc::Env& env) {
  if (os::kWindows || !path::IsAbs(folder)) return std::nullopt;
  ConfigSources sources;
  sources.folder_ = path::Clean(folder);
  const bool named =
      std::ranges::any_of(kNamingVariables, [&](std::string_view name) { return env.Has(name); });
  if (named ? !sources.SeeNamedFolders(env) : !sources.SeeRepository()) return std::nullopt;
  if (!sources.SeeConfiguration(env)) return std::nullopt;
  return sources;
}

std::optional<ConfigSources> ConfigSources::Again() const {
  ConfigSources again;
  again.folder_ = folder_;
  again.git_dir_ = git_dir_;
  again.common_dir_ = common_dir_;
  again.bare_ = bare_;
  again.looked_ = looked_;
  again.configuration_ = configuration_;
  for (const Seen& seen : seen_) {
    if (!again.See(seen.Path, seen.Expected)) return std::nullopt;
  }
  return again;
}

std::string_view ConfigSources::Head() const {
  const Seen* head = Find(path::Join(git_dir_, "HEAD"));
  return head ? std::string_view(head->Content) : std::string_view();
}

std::string_view ConfigSources::Configuration() const {
  const Seen* config = Find(path::Join(common_dir_, "config"));
  return config ? std::string_view(config->Content) : std::string_view();
}

// Git looks for ".git" in the folder, and takes the folder itself for a bare repository when there is none.
bool ConfigSources::SeeRepository() {
  const std::string dot_git = path::Join(folder_, kDotGit);
  const Seen* entry = See(dot_git, Expect::kDotGit);
  if (!entry) return false;
  if (entry->Info && !entry->Folder) return SeeWorktree(entry->Content);
  looked_ = true;
  bare_ = !entry->Info;
  git_dir_ = common_dir_ = bare_ ? folder_ : dot_git;
  return (!bare_ || Present(See(folder_, Expect::kFolder))) &&
         Absent(See(path::Join(git_dir_, kCommonDirRecord), Expect::kFile)) && SeeGitFolder();
}

// The git folders as a pinned checkout's commands are told them: both, and the checkout as the working tree,
// each by an absolute path. Git then reads neither ".git" nor "commondir".
bool ConfigSources::SeeNamedFolders(const proc::Env& env) {
  const std::string git_dir = env.Get("GIT_DIR");
  const std::string common_dir = env.Get("GIT_COMMON_DIR");
  const std::string work_tree = env.Get("GIT_WORK_TREE");
  if (env.Has("GIT_CEILING_DIRECTORIES") || env.Has("GIT_CONFIG") || !path::IsAbs(git_dir) ||
      !path::IsAbs(common_dir) || !path::IsAbs(work_tree) || path::Clean(work_tree) != folder_) {
    return false;
  }
  git_dir_ = path::Clean(git_dir);
  common_dir_ = path::Clean(common_dir);
  return Present(See(git_dir_, Expect::kFolder)) && Present(See(common_dir_, Expect::kFolder)) &&
         SeeGitFolder();
}

// The path that a ".git" file or a "commondir" file names, relative to `base`, or nothing for one that git
// might read otherwise than this does: with white space at either end, a backslash or more than one line.
// Git steps out of a folder by "..", from where a link that leads to it lies, so each folder that a ".."
// steps out of is seen too, and must be a folder itself.
std::optional<std::string> ConfigSources::SeeNamedPath(std::string_view base, std::string_view content) {
  // A copy, since `content` may be that of a file seen before, and seeing more moves it.
  const std::string text(TrimSuffix(content, "\n"));
  const std::string_view named = text;
  if (named.empty() || named != Trim(named) || ContainsAnyChar(named, "\\\n\r")) return std::nullopt;
  std::string path = path::IsAbs(named) ? std::string(1, path::Separator()) : path::Clean(base);
  for (const std::string_view step : Split(named, "/")) {
    if (step.empty() || step == ".") continue;
    if (step != "..") {
      path = path::Join(path, step);
    } else if (Present(See(path, Expect::kFolder))) {
      path = path::Dir(path);
    } else {
      return std::nullopt;
    }
  }
  return path;
}

// A worktree's ".git" names its folder in the repository's "worktrees", whose "commondir" leads back.
bool ConfigSources::SeeWorktree(std::string_view dot_git) {
  const auto named = CutPrefix(dot_git, "gitdir: ");
  const std::optional<std::string> git_dir = named ? SeeNamedPath(folder_, *named) : std::nullopt;
  if (!git_dir) return false;
  git_dir_ = *git_dir;
  const std::string worktrees = path::Dir(git_dir_);
  if (path::Base(worktrees) != "worktrees") return false;
  common_dir_ = path::Dir(worktrees);
  if (!Present(See(common_dir_, Expect::kFolder)) || !Present(See(worktrees, Expect::kFolder)) ||
      !Present(See(git_dir_, Expect::kFolder))) {
    return false;
  }
  const Seen* commondir = Present(See(path::Join(git_dir_, kCommonDirRecord), Expect::kFile));
  return commondir && SeeNamedPath(git_dir_, commondir->Content) == common_dir_ && SeeGitFolder();
}

// What makes the folder a repository, and its own configuration files.
bool ConfigSources::SeeGitFolder() {
  if (!Present(See(path::Join(git_dir_, "HEAD"), Expect::kFile)) ||
      !Present(See(path::Join(common_dir_, "objects"), Expect::kFolder)) ||
      !Present(See(path::Join(common_dir_, "refs"), Expect::kFolder))) {
    return false;
  }
  for (std::string file : {path::Join(git_dir_, "config.worktree"), path::Join(common_dir_, "config")}) {
    if (!See(file, Expect::kConfigFile)) return false;
    configuration_.push_back(std::move(file));
  }
  return true;
}

// The operator's, as candidates: one that is absent is seen as absent, so that it counts once it is there.
bool ConfigSources::SeeConfiguration(const proc::Env& env) {
  for (std::string& file : OperatorFiles(env, folder_)) {
    if (!Find(file) && !See(file, Expect::kOperatorFile)) return false;
    if (!Contains(configuration_, file)) configuration_.push_back(std::move(file));
  }
  return true;
}

const ConfigSources::Seen* ConfigSources::See(std::string path, Expect expected) {
  Seen seen{.Path = std::move(path), .Expected = expected};
  auto info = expected == Expect::kOperatorFile ? os::Stat(seen.Path) : os::Lstat(seen.Path);
  if (!info) {
    if (!info.error().Is(os::kErrNotExist)) return nullptr;
  } else {
    seen.Folder = info->IsDir();
    // A ".git" may be either, and git follows a link to one of the operator's files; no other link counts.
    const bool fits = expected == Expect::kFolder   ? seen.Folder
                      : expected == Expect::kDotGit ? seen.Folder || info->IsRegular()
                                                    : info->IsRegular();
    if (!fits) return nullptr;
    if (!seen.Folder) {
      // The operator's are read as git reads them, through a link too.
      auto content = expected == Expect::kOperatorFile ? os::ReadFile(seen.Path, kMaxContent).Optional()
                                                       : ReadOwnFile(seen.Path, *info);
      if (!content) return nullptr;
      seen.Content = std::move(*content);
      seen.Digest = crypto::Sha256(seen.Content);
    }
    seen.Info = *info;
  }
  seen_.push_back(std::move(seen));
  return &seen_.back();
}

const ConfigSources::Seen* ConfigSources::Find(std::string_view path) const {
  const auto found = std::ranges::find(seen_, path, &Seen::Path);
  return found == seen_.end() ? nullptr : &*found;
}

bool ConfigSources::FoundBy(std::string_view setup_trace) const {
  const auto value = [&](std::string_view name) { return SetupValue(setup_trace, name); };
  const auto cwd = value("cwd");
  if (!cwd || *cwd != folder_ || value("prefix") != "(null)") return false;
  const auto resolved = [&](std::string_view name) -> std::optional<std::string> {
    const auto dir = value(name);
    if (!dir) return std::nullopt;
    return Resolved(*cwd, *dir);
  };
  return resolved("git_dir") == git_dir_ && resolved("git_common_dir") == common_dir_ &&
         value("worktree") == (bare_ ? std::string("(null)") : folder_);
}

bool ConfigSources::Holds(std::string_view origin) const {
  if (origin == "command line:") return true;
  const auto file = CutPrefix(origin, "file:");
  if (!file || file->empty()) return false;
  const Seen* seen = Find(Resolved(folder_, *file));
  return seen && !seen->Folder;
}

bool ConfigSources::SettledBefore(Time moment) const {
  return std::ranges::all_of(seen_, [&](const Seen& seen) {
    if (seen.Folder || !seen.Info) return true;
    const Time mod = seen.Info->ModTime;
    const Time change = seen.Info->ChangeTime;
    const Duration window = Coarse(mod) || Coarse(change) ? kCoarseWindow : kFineWindow;
    return std::max(mod, change) + window < moment;
  });
}

std::vector<std::string> ConfigSources::ConfigurationFiles() const {
  std::vector<std::string> files;
  for (const std::string& file : configuration_) {
    if (const Seen* seen = Present(Find(file)); seen && !seen->Folder) files.push_back(file);
  }
  return files;
}

bool ConfigSources::AsItWas(const Seen& was, const Seen& is) {
  if (was.Path != is.Path || was.Folder != is.Folder || was.Info.has_value() != is.Info.has_value())
    return false;
  if (!was.Info) return true;
  if (!SameEntry(*was.Info, *is.Info)) return false;
  return was.Folder || (was.Info->Size == is.Info->Size && was.Info->ModTime == is.Info->ModTime &&
                        was.Info->ChangeTime == is.Info->ChangeTime && was.Digest == is.Digest);
}

bool ConfigSources::Unchanged(const ConfigSources& now) const {
  if (folder_ != now.folder_ || git_dir_ != now.git_dir_ || common_dir_ != now.common_dir_ ||
      seen_.size() != now.seen_.size()) {
    return false;
  }
  return std::ranges::equal(seen_, now.seen_, &AsItWas);
}

bool ConfigSources::Serves(const ConfigSources& now) const {
  if (now.looked_) return Unchanged(now);
  const std::vector<std::string> files = now.ConfigurationFiles();
  return files == ConfigurationFiles() && std::ranges::all_of(files, [&](const std::string& file) {
           return AsItWas(*Find(file), *now.Find(file));
         });
}

ConfigSources ConfigSources::WithoutContents() && {
  for (Seen& seen : seen_) std::string().swap(seen.Content);
  return std::move(*this);
}

bool ConfigSources::Untouched(const ConfigSources& now) const {
  return Unchanged(now) && std::ranges::equal(seen_, now.seen_, [](const Seen& was, const Seen& is) {
           return !was.Folder || !was.Info ||
                  (was.Info->ModTime == is.Info->ModTime && was.Info->ChangeTime == is.Info->ChangeTime);
         });
}

std::string ConfigSources::WithoutSetupTrace(std::string_view stderr_text) {
  std::string kept;
  for (const std::string_view line : Split(stderr_text, "\n")) {
    if (IsSetupTraceLine(line)) continue;
    if (!kept.empty()) kept += '\n';
    kept += line;
  }
  return kept;
}

}  // namespace qv::gitops
