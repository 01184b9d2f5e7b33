#include "gitops/pinned_folders.h"

#include <functional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/path.h"
#include "gitops/config_sources.h"
#include "gitops/hardening.h"
#include "gitops/ops_testing.h"
#include "os/fs.h"
#include "platform/proc/proc.h"

namespace qv::gitops {
namespace {

using test::GitRepo;
using test::Must;
using ::testing::HasSubstr;

// The operator's checkout with a worktree of its own, as a local repository and a task's worktree are, and
// another repository that an agent would send the worker's git into.
class PinnedFoldersUnixTest : public OpsFixture {
 protected:
  PinnedFoldersUnixTest() {
    local_.Git({"worktree", "add", "-q", "-b", "task", dir_.Path("task")});
    other_.Write("other.txt", "other\n");
    other_.Git({"add", "other.txt"});
  }

  // What an agent writes in both: records that name the other repository.
  void PointElsewhere() const {
    const std::string record = Must(os::RealPath(local_.Path(".git/worktrees/task")));
    ASSERT_OK(os::WriteFile(task_.Path(".git"), fmt::format("gitdir: {}\n", other_.Path(".git"))));
    ASSERT_OK(os::WriteFile(path::Join(record, "commondir"), other_.Path(".git") + "\n"));
    ASSERT_OK(os::WriteFile(local_.Path(".git/commondir"), other_.Path(".git") + "\n"));
  }

  // The other repository as it was: its branch, its branches and its index.
  std::string OthersState() const {
    return other_.Git({"for-each-ref", "--format=%(refname) %(objectname)"}) + "\n" +
           other_.Git({"ls-files", "--stage"});
  }

  GitRepo local_ = GitRepo::Create();
  GitRepo task_{dir_.Path("task")};
  GitRepo other_ = GitRepo::Create();
};

// What git reads of a pinned checkout may be a pipe that never ends, as the operator's own or as an agent
// left it: the command ends within the pin's limit, not the caller's.
TEST_F(PinnedFoldersUnixTest, ACommandThatWaitsOnAPipeEndsWithinThePinsLimit) {
  const std::string exclude = Must(os::RealPath(local_.Path(".git"))) + "/info/exclude";
  ASSERT_OK(os::RemoveAll(exclude));
  ASSERT_EQ(Must(proc::Run(ctx_, {"mkfifo", exclude})).ExitCode, 0);
  const std::vector<std::string> checkouts{task_.Path()};
  const GitFolderPin pin = GitFolderPin::Pin(ctx_, checkouts, 300ms);
  const CancelScope caller = ctx_.WithTimeout(5min);
  const GitResult listed = ops_.RunAt(caller, task_.Path(), {"ls-files", "--others", "--exclude-standard"});
  EXPECT_EQ(listed.ExitCode, -1);
  EXPECT_TRUE(listed.Err);
  EXPECT_FALSE(caller.Done());
}

TEST_F(PinnedFoldersUnixTest, GitStaysInTheFoldersNotedWhateverTheRecordsSayAfterwards) {
  const std::string others = OthersState();
  const std::vector<std::string> checkouts{task_.Path(), local_.Path()};
  {
    const GitFolderPin pin = GitFolderPin::Pin(ctx_, checkouts);
    PointElsewhere();

    EXPECT_EQ(ops_.CommonDir(ctx_, task_.Path()), Must(os::RealPath(local_.Path(".git"))));
    task_.Write("hello.txt", "hello\n");
    task_.Write("sub/below.txt", "below\n");
    EXPECT_TRUE(Must(ops_.CommitPending(ctx_, task_.Path(), "AB-1", "Add hello")));
    local_.Write("local.txt", "local\n");
    EXPECT_TRUE(Must(ops_.CommitPendingLocal(ctx_, local_.Path(), "Add local")));
    // The panel's look at the operator's checkout, and one from a folder below it.
    const WorkingStatus status = Must(ops_.ReadWorkingStatus(ctx_, local_.Path()));
    EXPECT_EQ(status.Branch, "main");
    EXPECT_EQ(ops_.CurrentBranch(ctx_, task_.Path("sub")), "task");
  }
  EXPECT_EQ(OthersState(), others);
  // The records that git reads whatever it is told are put back, and named.
  EXPECT_FALSE(os::Exists(local_.Path(".git/commondir")));
  EXPECT_EQ(Must(os::ReadFile(local_.Path(".git/worktrees/task/commondir"))), "../..\n");
  EXPECT_TRUE(log_.Contains("put back the record of a git folder, which named another repository"));
  // The worktree's ".git" file still points elsewhere, so without a pin git follows it.
  EXPECT_EQ(ops_.CurrentBranch(ctx_, task_.Path()), "main");
  ASSERT_OK(
      os::WriteFile(task_.Path(".git"), fmt::format("gitdir: {}\n", local_.Path(".git/worktrees/task"))));
  EXPECT_EQ(local_.Show("task", "hello.txt"), "hello\n");
  EXPECT_EQ(local_.Show("main", "local.txt"), "local\n");
}

// A git folder that is no longer the one that was noted, such as a ".git" replaced by a link to another
// repository's, is not worked in at all.
TEST_F(PinnedFoldersUnixTest, AGitFolderPutInThePlaceOfTheNotedOneIsRefused) {
  const std::string others = OthersState();
  const std::vector<std::string> checkouts{local_.Path()};
  const GitFolderPin pin = GitFolderPin::Pin(ctx_, checkouts);
  ASSERT_OK(os::Rename(local_.Path(".git"), local_.Path("kept.git")));
  ASSERT_OK(os::Symlink(other_.Path(".git"), local_.Path(".git")));

  local_.Write("local.txt", "local\n");
  const Result<bool> committed = ops_.CommitPendingLocal(ctx_, local_.Path(), "Add local");
  ASSERT_FALSE(committed);
  EXPECT_THAT(committed.error().Message(), HasSubstr("is no longer the one that the run began with"));
  EXPECT_EQ(OthersState(), others);
}

// Alternates that an agent writes while it runs would have the worker's git read another repository's
// objects, and commit and push them as the repository's own: they are put back before git reads them, and
// the operator's own stay.
TEST_F(PinnedFoldersUnixTest, AlternatesWrittenWhileTheAgentRunsArePutBackBeforeGitReadsThem) {
  const GitRepo reference = GitRepo::Create({{"reference.txt", "the operator's\n"}});
  const std::string alternates = local_.Path(".git/objects/info/alternates");
  const std::string own = reference.Path(".git/objects") + "\n";
  ASSERT_OK(os::WriteFile(alternates, own));
  const std::string hidden = other_.Git({"rev-parse", ":other.txt"});
  const std::vector<std::string> checkouts{task_.Path(), local_.Path()};
  const GitFolderPin pin = GitFolderPin::Pin(ctx_, checkouts);
  ASSERT_OK(os::WriteFile(alternates, own + other_.Path(".git/objects") + "\n"));
  ASSERT_OK(os::WriteFile(local_.Path(".git/objects/info/http-alternates"), "http://127.0.0.1:9/objects\n"));

  for (const std::string& checkout : checkouts) {
    SCOPED_TRACE(checkout);
    EXPECT_FALSE(ops_.RunAt(ctx_, checkout, {"cat-file", "-e", Verbatim(hidden)}).OK());
    EXPECT_TRUE(ops_.RunAt(ctx_, checkout, {"cat-file", "-e", Verbatim(reference.Rev())}).OK());
  }
  EXPECT_EQ(Must(os::ReadFile(alternates)), own);
  EXPECT_FALSE(os::Exists(local_.Path(".git/objects/info/http-alternates")));
  EXPECT_TRUE(log_.Contains("put back the record of a git folder, which named another repository"));

  // An info folder made a link is taken out, and nothing is written through it.
  ASSERT_OK(os::Rename(local_.Path(".git/objects/info"), dir_.Path("info")));
  ASSERT_OK(os::Symlink(other_.Path(".git/objects/info"), local_.Path(".git/objects/info")));
  EXPECT_FALSE(ops_.RunAt(ctx_, task_.Path(), {"cat-file", "-e", Verbatim(hidden)}).OK());
  EXPECT_EQ(Must(os::ReadFile(alternates)), own);
  EXPECT_FALSE(os::Exists(other_.Path(".git/objects/info/alternates")));

  // An object store put in the place of the noted one is not worked in at all.
  ASSERT_OK(os::Rename(local_.Path(".git/objects"), dir_.Path("objects")));
  ASSERT_OK(os::Symlink(other_.Path(".git/objects"), local_.Path(".git/objects")));
  const GitResult refused = ops_.RunAt(ctx_, task_.Path(), {"cat-file", "-e", Verbatim(hidden)});
  EXPECT_THAT(refused.Message(), HasSubstr("its object store is no longer the one that the run began with"));
}

// Overlapping runs share what the first noted; the folders stay pinned until the last lets go.
TEST_F(PinnedFoldersUnixTest, OverlappingPinsShareTheFirstNoting) {
  const std::vector<std::string> checkouts{task_.Path()};
  std::optional<GitFolderPin> first = GitFolderPin::Pin(ctx_, checkouts);
  PointElsewhere();
  const GitFolderPin second = GitFolderPin::Pin(ctx_, checkouts);
  first.reset();
  EXPECT_EQ(ops_.CurrentBranch(ctx_, task_.Path()), "task");
  EXPECT_EQ(second.Checkouts(), std::vector<std::string>{Must(os::RealPath(task_.Path()))});
}

// The reading of a pinned checkout's configuration can be kept as any other, so that a pin costs the
// commands after it no further start of git.
TEST_F(PinnedFoldersUnixTest, TheConfigurationOfAPinnedCheckoutIsToldWithoutGit) {
  const std::vector<std::string> checkouts{task_.Path()};
  const GitFolderPin pin = GitFolderPin::Pin(ctx_, checkouts);
  proc::Env env = GitEnvironment();
  ASSERT_OK(ApplyPin(task_.Path(), env));
  const std::optional<ConfigSources> sources = ConfigSources::Look(task_.Path(), env);
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->CommonDir(), Must(os::RealPath(local_.Path(".git"))));
  env.Set("GIT_TRACE_SETUP", ConfigSources::kSetupTrace);
  const auto traced =
      Must(proc::Run(ctx_, {"git", "config", "--get", "core.bare"}, {.WorkDir = task_.Path(), .Env = env}));
  EXPECT_TRUE(sources->FoundBy(traced.Stderr));
  EXPECT_TRUE(sources->Holds("file:" + local_.Path(".git/config")));
}

// The HEAD of a pinned checkout tells its branch without git only where its file names that branch in git's
// own form; a link, a pipe, another branch or a checkout that no pin holds is left to git, and a pipe is not
// waited on.
TEST_F(PinnedFoldersUnixTest, TheBranchOfAPinnedCheckoutIsToldByItsHeadAloneWhereItsFileNamesIt) {
  const std::string own = "refs/heads/task";
  EXPECT_FALSE(PinnedHeadNames(task_.Path(), own));
  const std::vector<std::string> checkouts{task_.Path()};
  const GitFolderPin pin = GitFolderPin::Pin(ctx_, checkouts);
  const std::string head = Must(os::RealPath(local_.Path(".git/worktrees/task"))) + "/HEAD";
  EXPECT_TRUE(PinnedHeadNames(task_.Path(), own));
  EXPECT_FALSE(PinnedHeadNames(task_.Path(), "refs/heads/main"));
  EXPECT_FALSE(PinnedHeadNames(task_.Path(), ""));
  const std::string at = task_.Git({"rev-parse", own});

  const struct {
    std::string_view Name;
    std::function<void()> Make;
    std::string GitSays;
  } cases[] = {
      {"another branch", [&] { ASSERT_OK(os::WriteFile(head, "ref: refs/heads/main\n")); },
       "refs/heads/main"},
      {"detached", [&] { ASSERT_OK(os::WriteFile(head, local_.Rev() + "\n")); }, ""},
      {"spelt otherwise", [&] { ASSERT_OK(os::WriteFile(head, "ref:  " + own + " \n")); }, own},
      {"a link",
       [&] {
         ASSERT_OK(os::WriteFile(dir_.Path("elsewhere"), "ref: " + own + "\n"));
         ASSERT_OK(os::Symlink(dir_.Path("elsewhere"), head));
       },
       ""},
      {"a pipe", [&] { ASSERT_EQ(Must(proc::Run(ctx_, {"mkfifo", head})).ExitCode, 0); }, ""},
      {"own branch made a symbolic ref",
       [&] {
         ASSERT_OK(os::WriteFile(head, "ref: " + own + "\n"));
         task_.Git({"symbolic-ref", own, "refs/heads/main"});
       },
       "refs/heads/main"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.Name);
    ASSERT_OK(os::Remove(head));
    each.Make();
    EXPECT_FALSE(PinnedHeadNames(task_.Path(), own));
    if (!each.GitSays.empty()) EXPECT_EQ(task_.Git({"symbolic-ref", "-q", "HEAD"}), each.GitSays);
  }
  ASSERT_OK(os::Remove(head));
  ASSERT_OK(os::WriteFile(head, "ref: " + own));
  ASSERT_OK(os::WriteFile(local_.Path(".git/" + own), at + "\n"));
  EXPECT_TRUE(PinnedHeadNames(task_.Path(), own));
  // A packed branch has no file of its own, and cannot be a symbolic ref.
  local_.Git({"pack-refs", "--all", "--prune"});
  ASSERT_FALSE(os::Lstat(local_.Path(".git/" + own)));
  EXPECT_TRUE(PinnedHeadNames(task_.Path(), own));

  // A git folder put in the place of the noted one is refused as a command there would be.
  ASSERT_OK(os::Rename(local_.Path(".git"), local_.Path("kept.git")));
  ASSERT_OK(os::Symlink(other_.Path(".git"), local_.Path(".git")));
  EXPECT_FALSE(PinnedHeadNames(task_.Path(), own));
}

}  // namespace
}  // namespace qv::gitops
