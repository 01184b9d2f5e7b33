#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/proc/env.h"

// Where a checkout's repository lies, as git would print it for a command there, told without git wherever
// the pin of a run or the files can tell it:
//
//   const Result<RepositoryFolders> folders = FindRepositoryFolders(ctx, worktree, ops.GitEnv());
//   if (folders) ... path::Join(folders->Common, "worktrees") ...
namespace qv::gitops {

// A checkout's common git folder, which its worktrees share, and its own.
struct RepositoryFolders {
  // As "git rev-parse --path-format=absolute --git-common-dir --git-dir" prints them: absolute, each with its
  // links resolved.
  std::string Common;
  std::string Own;
  // The common folder as "git rev-parse --git-common-dir" prints it, made absolute from the checkout: git
  // prints a checkout's own ".git" folder relative to it, so that it keeps the path by which the checkout was
  // named, and any other absolute.
  std::string CommonNamed;
};

// Where git finds the folders of `checkout`'s repository for a command that RunGit starts there with `env`
// as its options' environment (GitEnvironment() for none). Where `env` names a git folder itself, git is
// asked. Otherwise, while a pin holds the checkout, they are the folders that the pin noted, or ApplyPin's
// refusal where those are no longer there. Otherwise, where the checkout's ".git" is a folder or a worktree's
// ".git" file, they are read from the files as ConfigSources reads them, none of which is itself a link,
// provided that every git takes the repository's format, git takes the HEAD and may enter the objects and the
// refs, the user that runs it owns the checkout, its ".git" and its git folder, and the configuration of a
// ".git" folder leaves the working tree in the checkout. In any other case git is asked. Fails where git
// finds no repository, or cannot be asked.
Result<RepositoryFolders> FindRepositoryFolders(const Context& ctx, std::string_view checkout,
                                                const proc::Env& env);

// The top of a checkout's working tree, and its repository's folders.
struct WorkingTree {
  // As "git rev-parse --path-format=absolute --show-toplevel" prints it: absolute, its links resolved.
  std::string Top;
  RepositoryFolders Folders;
};

// The same, for a command that RunGit starts in `checkout` with `env` and that needs a working tree. Told as
// FindRepositoryFolders tells the folders, the pin's noted working tree with them; from the files only where
// the repository's own configuration, which says whether the repository has a working tree and where, cannot
// move it. In any other case git is asked. Fails where git finds no repository, or one without a working
// tree, as a bare one.
Result<WorkingTree> FindWorkingTree(const Context& ctx, std::string_view checkout, const proc::Env& env);

// The object store of the same, as "git rev-parse --path-format=absolute --git-path objects" prints it: the
// common folder's "objects" where that is a folder, and git's answer where it is not, or `env` names a git
// folder or an object store itself.
Result<std::string> FindObjectStore(const Context& ctx, std::string_view checkout, const proc::Env& env);

}  // namespace qv::gitops
