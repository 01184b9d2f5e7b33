#include "gitops/repository_folders.h"

#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "gitops/hardening.h"
#include "gitops/local_start.h"
#include "gitops/ops_testing.h"
#include "gitops/pinned_folders.h"
#include "gitops/written_objects.h"
#include "os/elevation.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/scoped_env.h"

namespace qv::gitops {
namespace {

using test::GitRepo;
using test::Must;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A task's worktree of a repository's bare mirror, as the worker lays them out, and another repository that
// an agent would send the worker's git into.
class RepositoryFoldersUnixTest : public OpsFixture {
 protected:
  RepositoryFoldersUnixTest() {
    mirror_.Git({"worktree", "add", "-q", "-b", "agent/ab-1", dir_.Path("task")});
  }

  GitRepo mirror_ = GitRepo::CreateRemote();
  GitRepo task_{dir_.Path("task")};
  GitRepo other_ = GitRepo::Create();
};

// Where a task's worktree keeps its objects and refs is asked on the way to the agent and after it, several
// times a task: each question is told by the worktree's files before the run, and by the pin during it, with
// no git started for it, and with the answers that git gives.
TEST_F(RepositoryFoldersUnixTest, TheQuestionsOfWhereAWorktreesFoldersAreStartNoGit) {
  const std::string common = Must(os::RealPath(mirror_.Path()));
  const std::string own = path::Join(common, "worktrees", "task");
  const auto asked = [&] {
    EXPECT_EQ(ops_.CommonDir(ctx_, task_.Path()), common);
    EXPECT_THAT(RefSpaces(ctx_, ops_, task_.Path()),
                ElementsAre(Field(&RefSpace::Dir, common), Field(&RefSpace::Dir, own)));
    EXPECT_EQ(Must(ops_.NoteObjects(ctx_, task_.Path())).Dir, path::Join(common, "objects"));
    EXPECT_THAT(Must(ops_.MergeConflicts(ctx_, task_.Path(), "main", /*fetch=*/false)), IsEmpty());
  };
  // The trace of the commands that the worker's git runs, each as a line.
  const auto traced = [&](const std::string& trace) {
    const test::ScopedEnv tracing("GIT_TRACE", trace);
    asked();
    return Must(os::ReadFile(trace));
  };
  const std::string before = traced(dir_.Path("before"));
  EXPECT_GT(CountOf(before, "for-each-ref"), 0u);
  EXPECT_GT(CountOf(before, "merge-tree"), 0u);
  EXPECT_EQ(CountOf(before, "rev-parse"), 0u);
  // The pin notes them by the same files, a new worktree's as an operator's checkout, as does the note of
  // where a local run found the operator's checkout.
  const GitRepo local = GitRepo::Create();
  const std::vector<std::string> checkouts{task_.Path(), local.Path()};
  GitFolders local_start;
  GitFolderPin pin;
  {
    const std::string pinning = dir_.Path("pinning");
    const test::ScopedEnv tracing("GIT_TRACE", pinning);
    local_start = NoteGitFolders(ctx_, ops_, local.Path());
    pin = GitFolderPin::Pin(ctx_, checkouts);
    EXPECT_EQ(CountOf(os::ReadFile(pinning).value_or(""), "rev-parse"), 0u);
  }
  EXPECT_THAT(pin.Checkouts(),
              ElementsAre(Must(os::RealPath(task_.Path())), Must(os::RealPath(local.Path()))));
  const std::string local_git = Must(os::RealPath(local.Path(".git")));
  EXPECT_EQ(local_start, (GitFolders{.GitDir = local_git, .CommonDir = local_git}));
  // What the run writes where git finds the repository is not asked: the pin holds the answer.
  ASSERT_OK(os::WriteFile(task_.Path(".git"), fmt::format("gitdir: {}\n", other_.Path(".git"))));
  const std::string during = traced(dir_.Path("during"));
  EXPECT_GT(CountOf(during, "merge-tree"), 0u);
  EXPECT_EQ(CountOf(during, "rev-parse"), 0u);
}

constexpr std::string_view kNoWorkingTree = "no working tree";

// What git itself prints for a checkout's folders: the common folder as "rev-parse --git-common-dir" prints
// it, made absolute from the checkout, then the common folder, the checkout's own and the object store as
// "--path-format=absolute" prints them, and the top of the working tree, where git names one. Empty where git
// finds no repository.
std::vector<std::string> GitSays(const Context& ctx, const std::string& checkout, const proc::Env& env) {
  const std::string named =
      RunGit(ctx, {"rev-parse", "--git-common-dir"}, {.WorkDir = checkout, .Env = env}).Answer();
  const std::string absolute = RunGit(ctx,
                                      {"-C", Verbatim(checkout), "rev-parse", "--path-format=absolute",
                                       "--git-common-dir", "--git-dir", "--git-path", "objects"},
                                      {.Env = env})
                                   .Answer();
  if (named.empty() && absolute.empty()) return {};
  std::vector<std::string> said{path::IsAbs(named) ? named : path::Join(checkout, named)};
  AppendAll(said, ToStrings(Lines(absolute)));
  const GitResult top =
      RunGit(ctx, {"-C", Verbatim(checkout), "rev-parse", "--path-format=absolute", "--show-toplevel"},
             {.Env = env});
  said.push_back(top.OK() ? top.Answer() : std::string(kNoWorkingTree));
  return said;
}

// The same, as FindRepositoryFolders, FindObjectStore and FindWorkingTree tell it.
std::vector<std::string> Told(const Context& ctx, const std::string& checkout, const proc::Env& env) {
  const Result<RepositoryFolders> folders = FindRepositoryFolders(ctx, checkout, env);
  const Result<std::string> objects = FindObjectStore(ctx, checkout, env);
  const Result<WorkingTree> tree = FindWorkingTree(ctx, checkout, env);
  EXPECT_EQ(folders.has_value(), objects.has_value());
  if (!folders || !objects) return {};
  std::vector<std::string> told{folders->CommonNamed, folders->Common, folders->Own, *objects};
  if (!tree) {
    told.emplace_back(kNoWorkingTree);
    return told;
  }
  EXPECT_EQ(tree->Folders.CommonNamed, folders->CommonNamed);
  EXPECT_EQ(tree->Folders.Common, folders->Common);
  EXPECT_EQ(tree->Folders.Own, folders->Own);
  told.push_back(tree->Top);
  return told;
}

// In each layout the answer is git's own; where the files or the pin tell it, git need not be there at all.
TEST_F(RepositoryFoldersUnixTest, TheFoldersAreThoseThatGitPrints) {
  const GitRepo local = GitRepo::Create();
  local.Git({"worktree", "add", "-q", "-b", "unreadable", dir_.Path("unreadable")});
  ASSERT_OK(os::WriteFile(local.Path(".git/worktrees/unreadable/HEAD"), "not a head\n"));
  const GitRepo borrowing = GitRepo::Create();
  ASSERT_OK(os::Rename(borrowing.Path(".git/objects"), dir_.Path("objects")));
  ASSERT_OK(os::Symlink(dir_.Path("objects"), borrowing.Path(".git/objects")));
  ASSERT_OK(os::Symlink(local.Path(), dir_.Path("local-link")));
  ASSERT_OK(os::Symlink(task_.Path(), dir_.Path("task-link")));
  ASSERT_OK(os::MkdirAll(local.Path("below")));
  // A worktree whose ".git" names its own folder through a link to the mirror's parent.
  const std::string m2 = dir_.Path("mirrors/m2");
  mirror_.Git({"clone", "-q", "--bare", mirror_.Path(), m2});
  GitRepo(m2).Git({"worktree", "add", "-q", "-b", "agent/ab-2", dir_.Path("wt2")});
  ASSERT_OK(os::Symlink(dir_.Path("mirrors"), dir_.Path("mirrors-link")));
  ASSERT_OK(os::WriteFile(dir_.Path("wt2/.git"),
                          fmt::format("gitdir: {}\n", dir_.Path("mirrors-link/m2/worktrees/wt2"))));
  // Where the repository's configuration says whether it has a working tree and where: a checkout that puts
  // it elsewhere, whose own worktree stays where it is, one that says it is bare, and a mirror whose
  // worktrees take a configuration of their own, so that its "core.bare" holds for them too.
  const GitRepo moved = GitRepo::Create();
  moved.Git({"worktree", "add", "-q", "-b", "moved", dir_.Path("moved-task")});
  moved.Git({"config", "core.worktree", dir_.Mkdir("elsewhere")});
  ASSERT_OK(os::Symlink(moved.Path(), dir_.Path("moved-link")));
  const GitRepo bare = GitRepo::Create();
  bare.Git({"config", "core.bare", "true"});
  const std::string m3 = dir_.Path("mirrors/m3");
  mirror_.Git({"clone", "-q", "--bare", mirror_.Path(), m3});
  GitRepo(m3).Git({"worktree", "add", "-q", "-b", "agent/ab-3", dir_.Path("wt3")});
  GitRepo(m3).Git({"config", "extensions.worktreeConfig", "true"});
  // Repositories of a format that git refuses: a later version, and an extension that it does not know.
  const GitRepo later = GitRepo::Create();
  later.Git({"config", "core.repositoryformatversion", "2"});
  const std::string m4 = dir_.Path("mirrors/m4");
  mirror_.Git({"clone", "-q", "--bare", mirror_.Path(), m4});
  GitRepo(m4).Git({"worktree", "add", "-q", "-b", "agent/ab-4", dir_.Path("wt4")});
  GitRepo(m4).Git({"config", "extensions.frobnicate", "true"});
  GitRepo(m4).Git({"config", "core.repositoryformatversion", "1"});
  const struct {
    std::string_view Name;
    std::string Checkout;
    bool Found;
    bool WithoutGit;
  } cases[] = {
      {"a checkout whose .git is a folder", local.Path(), true, true},
      {"a checkout named through a link", dir_.Path("local-link"), true, true},
      {"a worktree of a bare mirror", task_.Path(), true, true},
      {"a worktree named through a link", dir_.Path("task-link"), true, true},
      {"a worktree whose .git names its folder through a link", dir_.Path("wt2"), true, true},
      {"the bare mirror", mirror_.Path(), true, false},
      {"a folder below a checkout", local.Path("below"), true, false},
      {"a checkout whose objects folder is a link", borrowing.Path(), true, false},
      {"a checkout whose working tree is elsewhere", moved.Path(), true, false},
      {"a checkout whose working tree is elsewhere, named through a link", dir_.Path("moved-link"), true,
       false},
      {"a worktree of a checkout whose working tree is elsewhere", dir_.Path("moved-task"), true, true},
      {"a checkout that says it is bare", bare.Path(), true, false},
      {"a worktree whose repository holds a configuration of each worktree", dir_.Path("wt3"), true, false},
      {"a worktree whose HEAD git does not take", dir_.Path("unreadable"), false, false},
      {"a checkout of a later repository format", later.Path(), false, false},
      {"a worktree whose repository names an unknown extension", dir_.Path("wt4"), false, false},
      {"a folder that is no repository", dir_.Mkdir("plain"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<std::string> said = GitSays(ctx_, c.Checkout, GitEnvironment());
    EXPECT_EQ(said.size(), c.Found ? 5 : 0);
    EXPECT_EQ(Told(ctx_, c.Checkout, GitEnvironment()), said);
    if (!c.WithoutGit) continue;
    const test::ScopedEnv no_git("PATH", dir_.Mkdir("no-git"));
    EXPECT_EQ(Told(ctx_, c.Checkout, GitEnvironment()), said);
  }
  EXPECT_EQ(Told(ctx_, dir_.Path("local-link"), GitEnvironment()).front(), dir_.Path("local-link/.git"));

  // A caller that names a git folder or an object store itself gets what git makes of it.
  proc::Env named = GitEnvironment();
  named.Set("GIT_DIR", other_.Path(".git"));
  EXPECT_EQ(Told(ctx_, local.Path(), named), GitSays(ctx_, local.Path(), named));
  EXPECT_EQ(Told(ctx_, local.Path(), named).at(1), Must(os::RealPath(other_.Path(".git"))));
  proc::Env store = GitEnvironment();
  store.Set("GIT_OBJECT_DIRECTORY", dir_.Mkdir("store"));
  EXPECT_EQ(Must(FindObjectStore(ctx_, local.Path(), store)), Must(os::RealPath(dir_.Path("store"))));
}

// While a pin holds a worktree, its folders are those that the pin noted, whatever the run wrote into the
// records that git would otherwise follow; a git folder that is no longer the one noted is refused, as it
// is for every command there.
TEST_F(RepositoryFoldersUnixTest, APinnedWorktreesFoldersAreThePinsWhateverItsRecordsSay) {
  const std::vector<std::string> checkouts{task_.Path()};
  const GitFolderPin pin = GitFolderPin::Pin(ctx_, checkouts);
  ASSERT_OK(os::WriteFile(task_.Path(".git"), fmt::format("gitdir: {}\n", other_.Path(".git"))));
  const std::string below = dir_.Mkdir("task/below");
  const std::vector<std::string> said = GitSays(ctx_, task_.Path(), GitEnvironment());
  const std::vector<std::string> said_below = GitSays(ctx_, below, GitEnvironment());
  ASSERT_THAT(said, Not(IsEmpty()));
  EXPECT_EQ(said.at(1), Must(os::RealPath(mirror_.Path())));
  EXPECT_EQ(said_below, said);
  {
    const test::ScopedEnv no_git("PATH", dir_.Mkdir("no-git"));
    EXPECT_EQ(Told(ctx_, task_.Path(), GitEnvironment()), said);
    EXPECT_EQ(Told(ctx_, below, GitEnvironment()), said_below);
  }
  proc::Env named = GitEnvironment();
  named.Set("GIT_DIR", other_.Path(".git"));
  EXPECT_EQ(Told(ctx_, task_.Path(), named), GitSays(ctx_, task_.Path(), named));

  const std::string own = Must(os::RealPath(mirror_.Path("worktrees/task")));
  ASSERT_OK(os::Rename(own, dir_.Path("moved")));
  ASSERT_OK(os::Symlink(other_.Path(".git"), own));
  const Result<RepositoryFolders> refused = FindRepositoryFolders(ctx_, task_.Path(), GitEnvironment());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("is no longer the one that the run began with"));
  EXPECT_FALSE(FindObjectStore(ctx_, task_.Path(), GitEnvironment()));
  EXPECT_FALSE(FindWorkingTree(ctx_, task_.Path(), GitEnvironment()));
}

// Git refuses a repository whose checkout, ".git" or git folder is another user's, unless the operator trusts
// it; the folders are then not told either, and no pin takes the checkout.
TEST_F(RepositoryFoldersUnixTest, ARepositoryOfAnotherUserIsLeftToGit) {
  ASSERT_TRUE(os::IsElevated()) << "another user's repository needs the tests to run as the administrator";
  const GitRepo local = GitRepo::Create();
  const struct {
    std::string Checkout;
    std::string Given;
  } cases[] = {
      {task_.Path(), task_.Path()},
      {task_.Path(), task_.Path(".git")},
      {task_.Path(), Must(os::RealPath(mirror_.Path("worktrees/task")))},
      {local.Path(), local.Path()},
      {local.Path(), local.Path(".git")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Given);
    ASSERT_EQ(Must(proc::Run(ctx_, {"chown", "-h", "4321", c.Given})).ExitCode, 0);
    EXPECT_THAT(GitSays(ctx_, c.Checkout, GitEnvironment()), IsEmpty());
    EXPECT_THAT(Told(ctx_, c.Checkout, GitEnvironment()), IsEmpty());
    const std::vector<std::string> checkouts{c.Checkout};
    EXPECT_THAT(GitFolderPin::Pin(ctx_, checkouts).Checkouts(), IsEmpty());
    ASSERT_EQ(Must(proc::Run(ctx_, {"chown", "-h", "--reference", dir_.Path(), c.Given})).ExitCode, 0);
    EXPECT_THAT(Told(ctx_, c.Checkout, GitEnvironment()), Not(IsEmpty()));
  }
}

}  // namespace
}  // namespace qv::gitops
