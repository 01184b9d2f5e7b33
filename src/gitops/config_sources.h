#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "os/file_info.h"
#include "platform/proc/env.h"

// What decides the configuration that git reads for a command in a folder: the files by which it finds the
// repository, the repository's own configuration files and the operator's. Kept beside what one reading of
// that configuration found, they tell whether the same reading would find the same now, without git.
//
// Only the layouts that the worker makes are told, and only on Linux: a bare repository, a checkout whose
// ".git" is a folder, and a worktree whose ".git" names a folder in "worktrees" of its repository's. A
// repository's files count only as they are, never through a symbolic link, and are read without waiting on a
// pipe.
namespace qv::gitops {

class ConfigSources {
 public:
  // How git's environment variable GIT_TRACE_SETUP, given this value, makes it tell on its standard error
  // where it found the repository.
  static constexpr std::string_view kSetupTrace = "2";

  // The files that git reads for a command run in `folder`, which is absolute, with `env`, as they are now;
  // nullopt for a folder of another layout, and for an environment that names the repository's folders
  // otherwise than a pin does (see pinned_folders.h).
  static std::optional<ConfigSources> Look(std::string_view folder, const proc::Env& env);

  // The same files, looked at again.
  std::optional<ConfigSources> Again() const;

  // The repository's git folder and the folder that its worktrees share, as the files named them: a
  // checkout's ".git" folder for both, or a worktree's folder in "worktrees" and the repository's git folder.
  const std::string& GitDir() const { return git_dir_; }
  const std::string& CommonDir() const { return common_dir_; }
  bool Bare() const { return bare_; }
  // What the git folder's HEAD held when it was looked at; empty once the contents are let go.
  std::string_view Head() const;
  // What the repository's own configuration file, the common folder's "config", held when it was looked at;
  // empty where there is none, and once the contents are let go.
  std::string_view Configuration() const;

  // Whether git's own account of where it found the repository, its standard error under kSetupTrace, is
  // the repository that these files are of.
  bool FoundBy(std::string_view setup_trace) const;
  // Whether an origin as "git config --show-origin" prints it is one of these files, or the command line.
  bool Holds(std::string_view origin) const;
  // Whether each file was last changed so long before `moment` that no later change can leave its times as
  // they were.
  bool SettledBefore(Time moment) const;
  // The configuration files that are there, each by the path that git reads it by, in one fixed order: what
  // a reading of the configuration finds besides the command line and the environment, wherever in the
  // repository git runs.
  std::vector<std::string> ConfigurationFiles() const;

  // Whether each file is now as it was, its content too, and each folder the same folder.
  bool Unchanged(const ConfigSources& now) const;
  // The same, holding only the digests of the files' contents, as a reading is kept.
  ConfigSources WithoutContents() &&;
  // That, and no folder's entries changed either: nothing moved while git read the files.
  bool Untouched(const ConfigSources& now) const;
  // Whether what git read of the configuration with these files, as a reading kept them, is what it reads
  // with `now`, which may be of another folder: each configuration file that is there now was there and is
  // as it was. Where git looks for the repository in the folder itself, it goes further up when it refuses
  // what it finds, so there each file must be as Unchanged has it, in the same folder.
  bool Serves(const ConfigSources& now) const;

  // Standard error without the lines of kSetupTrace.
  static std::string WithoutSetupTrace(std::string_view stderr_text);

 private:
  enum class Expect { kFile, kFolder, kDotGit, kConfigFile, kOperatorFile };
  // One file or folder; no `Info` when there is none.
  struct Seen {
    std::string Path;
    Expect Expected = Expect::kFile;
    bool Folder = false;
    std::optional<os::FileInfo> Info;
    // What a file held while it was looked at, and its SHA-256 digest, which is all that is kept after.
    std::string Content;
    std::string Digest;
  };

  ConfigSources() = default;
  bool SeeRepository();
  bool SeeNamedFolders(const proc::Env& env);
  bool SeeWorktree(std::string_view dot_git);
  bool SeeGitFolder();
  bool SeeConfiguration(const proc::Env& env);
  // The path that a ".git" or "commondir" file's `content` names from `base`; nullopt for one that cannot be
  // told.
  std::optional<std::string> SeeNamedPath(std::string_view base, std::string_view content);
  // Null when the path is neither absent nor of its kind, or cannot be read.
  const Seen* See(std::string path, Expect expected);
  const Seen* Find(std::string_view path) const;
  static bool AsItWas(const Seen& was, const Seen& is);

  std::string folder_;
  std::string git_dir_;
  std::string common_dir_;
  bool bare_ = false;
  // Whether git found the repository by looking in the folder, rather than where a ".git" file or the
  // environment names it.
  bool looked_ = false;
  std::vector<Seen> seen_;
  // The paths of the configuration files that git may read, among those seen.
  std::vector<std::string> configuration_;
};

}  // namespace qv::gitops
