/*
 * Drives the git command line on a folder. Git commands all go through TryGit(), which fixes the
 * working folder and the environment; RawGit() adds a throw on failure and Git() trims the closing
 * line ends. The state lives in the repository on disk, while the object holds its path and shared
 * ownership of the temporary folders that must outlive it.
 */
#include "support/git_repo.h"

#include <stdexcept>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "support/matchers.h"

namespace qv::test {
namespace {

proc::Env GitEnv() {
  proc::Env env = proc::Env::Current();
  // These go on top of the current environment, so PATH stays. With prompts off, a command that
  // wants credentials fails instead of waiting for input.
  env.SetAll(proc::Env{{"GIT_AUTHOR_NAME", "Test Author"},
                       {"GIT_AUTHOR_EMAIL", "author@example.test"},
                       {"GIT_COMMITTER_NAME", "Test Author"},
                       {"GIT_COMMITTER_EMAIL", "author@example.test"},
                       {"GIT_TERMINAL_PROMPT", "0"},
                       // A test may hand a repository to a worker that runs as another user.
                       {"GIT_CONFIG_COUNT", "1"},
                       {"GIT_CONFIG_KEY_0", "safe.directory"},
                       {"GIT_CONFIG_VALUE_0", "*"}});
  return env;
}

}  // namespace

GitRepo GitRepo::InTempDir(std::string_view name) {
  const auto dir = std::make_shared<TempDir>();
  GitRepo repo(dir->Mkdir(name));
  // Copies share this pointer, and it alone keeps the folder; the path does not.
  repo.owned_.push_back(dir);
  return repo;
}

GitRepo GitRepo::Create(const Files& first_commit) {
  GitRepo repo = CreateEmpty();
  repo.Commit(first_commit, "initial");
  return repo;
}

GitRepo GitRepo::CreateEmpty() {
  GitRepo repo = InTempDir("repo");
  Init(repo.Path());
  return repo;
}

GitRepo GitRepo::CreateBare() {
  GitRepo repo = InTempDir("remote.git");
  repo.Git({"init", "--quiet", "--bare", "--initial-branch=main"});
  return repo;
}

// The source repository is a temporary and goes at the end of the statement. The bare one stays,
// as it owns its folder and already has the pushed commit.
GitRepo GitRepo::CreateRemote(const Files& first_commit) { return Create(first_commit).AddRemote(); }

GitRepo GitRepo::CreateServiceRemote(int count) {
  Files files;
  for (int i = 0; i < count; ++i) {
    // File 44 becomes src/p2/f44.py, with 36 functions of 57 bytes each, 2052 in all.
    files[fmt::format("src/p{}/f{}.py", i / 20, i)] =
        Repeat(fmt::format("def load{}(id):\n    return combine(lookup(id), options)\n\n", i), 36);
  }
  return CreateRemote(files);
}

GitRepo GitRepo::Init(std::string_view path) {
  Must(os::MkdirAll(path));
  GitRepo repo{std::string(path)};
  // Naming the branch makes the result independent of the user's init.defaultBranch.
  repo.Git({"init", "--quiet", "--initial-branch=main"});
  return repo;
}

std::string GitRepo::Path(std::string_view name) const { return path::Join(path_, name); }

proc::Output GitRepo::TryGit(const proc::Argv& arguments) const {
  proc::Argv argv{"git"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Must() throws if git cannot be run at all; a non-zero exit code is left to the caller.
  return Must(proc::Run(Context::Background(), argv, {.WorkDir = path_, .Env = GitEnv()}));
}

std::string GitRepo::RawGit(const proc::Argv& arguments) const {
  proc::Output output = TryGit(arguments);
  if (output.ExitCode != 0) {
    throw std::runtime_error(fmt::format("git {} in {}: exit {}: {}{}", Join(arguments, " "), path_,
                                         output.ExitCode, output.Stdout, output.Stderr));
  }
  return std::move(output.Stdout);
}

std::string GitRepo::Git(const proc::Argv& arguments) const { return TrimRight(RawGit(arguments), "\r\n"); }

void GitRepo::Write(std::string_view name, std::string_view content) const {
  Must(os::MkdirAll(path::Dir(Path(name))));
  Must(os::WriteFile(Path(name), content));
}

std::string GitRepo::Read(std::string_view name) const { return Must(os::ReadFile(Path(name))); }

std::string GitRepo::Commit(const Files& files, std::string_view message) const {
  for (const auto& [name, content] : files) Write(name, content);
  Git({"add", "--all"});
  // With --allow-empty, a call that changes nothing still makes a commit.
  Git({"commit", "--quiet", "--allow-empty", "--message", std::string(message)});
  return Rev();
}

GitRepo GitRepo::AddRemote(std::string_view name) {
  GitRepo remote = CreateBare();
  // Sharing the remote's folder keeps its URL valid even if the caller drops the returned object.
  owned_.push_back(remote.owned_.front());
  Git({"remote", "add", std::string(name), remote.Path()});
  // Before the first commit HEAD names nothing, and a push of it would fail.
  if (HasRef("HEAD")) Git({"push", "--quiet", "--set-upstream", std::string(name), "HEAD"});
  return remote;
}

GitRepo GitRepo::Clone() const {
  GitRepo clone = InTempDir("clone");
  // The clone's origin is this repository's path, so the clone must keep these folders alive too.
  clone.owned_.insert(clone.owned_.end(), owned_.begin(), owned_.end());
  clone.Git({"clone", "--quiet", path_, "."});
  return clone;
}

std::string GitRepo::PushCommit(std::string_view branch, const Files& files, std::string_view message) const {
  const GitRepo clone = Clone();
  const std::string ref = fmt::format("refs/heads/{}", branch);
  // An existing branch is continued from its tip, so the push below is a fast-forward. Otherwise
  // the commit goes on top of the clone's HEAD.
  if (HasRef(ref)) clone.Git({"checkout", "--quiet", "--detach", Rev(ref)});
  const std::string commit = clone.Commit(files, message);
  // The full ref name is needed: from a detached HEAD, git cannot tell that a short new name means
  // a branch.
  clone.Git({"push", "--quiet", "origin", "HEAD:" + ref});
  return commit;
}

std::string GitRepo::Rev(std::string_view ref) const {
  return Git({"rev-parse", "--verify", std::string(ref)});
}

bool GitRepo::HasRef(std::string_view ref) const {
  return TryGit({"rev-parse", "--quiet", "--verify", std::string(ref)}).ExitCode == 0;
}

std::string GitRepo::CurrentBranch() const { return Git({"branch", "--show-current"}); }

std::vector<std::string> GitRepo::Branches() const {
  // Dropping two parts turns refs/heads/agent/X-1 into agent/X-1.
  return Lines(Git({"for-each-ref", "--format=%(refname:lstrip=2)", "refs/heads"}));
}

std::string GitRepo::Show(std::string_view ref, std::string_view name) const {
  // Git() would cut the file's last line end, hence RawGit().
  return RawGit({"cat-file", "blob", fmt::format("{}:{}", ref, name)});
}

std::vector<std::string> GitRepo::Tree(std::string_view ref) const {
  // Without this setting git would quote and escape paths with non-ASCII characters.
  return Lines(Git({"-c", "core.quotePath=false", "ls-tree", "-r", "--name-only", std::string(ref)}));
}

std::vector<std::string> GitRepo::Subjects(std::string_view range) const {
  // The closing "--" makes git read the range as a revision, even if a file has the same name.
  return Lines(Git({"log", "--format=%s", std::string(range), "--"}));
}

// Untracked files are listed as well, so one of them is enough to make this false.
bool GitRepo::IsClean() const { return Git({"status", "--porcelain"}).empty(); }

}  // namespace qv::test
