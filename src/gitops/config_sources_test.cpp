#include "gitops/config_sources.h"

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "gitops/hardening.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/git_repo.h"
#include "support/matchers.h"
#include "support/swapped_entry.h"
#include "support/temp_dir.h"

namespace qv::gitops {
namespace {

using test::GitRepo;
using test::Must;

// A bare repository, a checkout of its own and a worktree of the bare one, as the worker makes them, and the
// operator's configuration file, which is not there yet.
struct Layout {
  Layout() { bare.Git({"worktree", "add", "-q", "-b", "task", worktree, "main"}); }

  test::TempDir dir;
  GitRepo bare = GitRepo::CreateRemote();
  GitRepo checkout = GitRepo::Create();
  std::string worktree = dir.Path("task");
  std::string global = dir.Path("global");
  std::string bare_path = bare.Path();
  std::string checkout_path = checkout.Path();
};

class ConfigSourcesUnixTest : public ::testing::Test {
 protected:
  ConfigSourcesUnixTest() { env_.Set("GIT_CONFIG_GLOBAL", on_.global); }

  ConfigSources Look(std::string_view folder) const {
    std::optional<ConfigSources> sources = ConfigSources::Look(folder, env_);
    if (!sources) throw std::runtime_error(fmt::format("{} is not told", folder));
    return *sources;
  }

  // Git's own account of where it finds the repository.
  std::string SetupTrace(std::string_view folder) const {
    proc::Env env = env_;
    env.Set("GIT_TRACE_SETUP", ConfigSources::kSetupTrace);
    return Must(proc::Run(Context::Background(), {"git", "config", "--get", "core.bare"},
                          {.WorkDir = std::string(folder), .Env = env}))
        .Stderr;
  }

  Layout on_;
  proc::Env env_ = GitEnvironment();
};

TEST_F(ConfigSourcesUnixTest, TellsTheRepositoryThatGitFinds) {
  for (const std::string& folder : {on_.bare.Path(), on_.checkout.Path(), on_.worktree}) {
    SCOPED_TRACE(folder);
    const ConfigSources sources = Look(folder);
    EXPECT_TRUE(sources.FoundBy(SetupTrace(folder)));
    EXPECT_TRUE(sources.Holds("command line:"));
    EXPECT_TRUE(sources.Holds("file:" + on_.global));
    EXPECT_FALSE(sources.Holds("file:" + on_.dir.Path("other")));
    EXPECT_FALSE(sources.Holds("standard input:"));
  }
  EXPECT_TRUE(Look(on_.bare.Path()).Holds("file:config"));
  EXPECT_TRUE(Look(on_.worktree).Holds("file:" + on_.bare.Path("config")));
  EXPECT_FALSE(Look(on_.worktree).Holds("file:" + on_.checkout.Path(".git/config")));
  EXPECT_FALSE(Look(on_.worktree).FoundBy(SetupTrace(on_.checkout.Path())));
  EXPECT_FALSE(Look(on_.worktree).FoundBy(""));
}

TEST_F(ConfigSourcesUnixTest, LeavesOtherLayoutsUntold) {
  const std::string linked = on_.dir.Mkdir("linked");
  ASSERT_OK(os::Symlink(on_.checkout.Path(".git"), path::Join(linked, ".git")));
  const std::string spaced = on_.dir.Mkdir("spaced");
  on_.dir.Write("spaced/.git", fmt::format("gitdir: {} \n", on_.bare.Path("worktrees/task")));
  // A ".." that steps out of a link, which git takes from where the link leads.
  const std::string stepped = on_.dir.Mkdir("stepped");
  ASSERT_OK(os::Symlink(on_.dir.Path(), on_.bare.Path("worktrees/task/link")));
  on_.dir.Write("stepped/.git", fmt::format("gitdir: {}/..\n", on_.bare.Path("worktrees/task/link")));
  on_.checkout.Write("src/a.txt", "a\n");
  for (const std::string& folder :
       {linked, spaced, stepped, on_.checkout.Path("src"), on_.dir.Path(), std::string("task")}) {
    SCOPED_TRACE(folder);
    EXPECT_FALSE(ConfigSources::Look(folder, env_));
  }
  proc::Env named = env_;
  named.Set("GIT_DIR", on_.checkout.Path(".git"));
  EXPECT_FALSE(ConfigSources::Look(on_.checkout.Path(), named));
}

// Whatever an agent may change that git reads: files rewritten in place with their size and modification
// time kept, files and folders put in place of others, a file that was not there. A reading of the
// configuration serves after none of them but a worktree's HEAD, which holds no setting.
TEST(ConfigSourcesChangeUnixTest, SeesEveryChangeToWhatGitReads) {
  const auto rewrite = [](const std::string& file, std::string_view from, std::string_view to) {
    const os::FileInfo was = Must(os::Stat(file));
    std::string content = Must(os::ReadFile(file));
    ASSERT_NE(content.find(from), std::string::npos) << file;
    content.replace(content.find(from), from.size(), to);
    ASSERT_OK(os::WriteFile(file, content));
    ASSERT_OK(os::SetModTime(file, was.ModTime));
    ASSERT_EQ(Must(os::Stat(file)).Index, was.Index);
  };
  const auto write = [](const std::string& file, std::string_view content) {
    ASSERT_OK(os::WriteFile(file, content));
  };
  const struct {
    const char* What;
    std::string Layout::* Folder;  // Of the command.
    std::function<void(const Layout&)> Change;
    bool Serves = false;
  } cases[] = {
      {"config in place", &Layout::worktree,
       [&](const Layout& on) { rewrite(on.bare.Path("config"), "bare = true", "bare = tru0"); }},
      {"config in place, bare", &Layout::bare_path,
       [&](const Layout& on) { rewrite(on.bare.Path("config"), "bare = true", "bare = tru0"); }},
      {"a checkout's config in place", &Layout::checkout_path,
       [&](const Layout& on) { rewrite(on.checkout.Path(".git/config"), "bare = false", "bare = fals0"); }},
      {"a worktree's own config", &Layout::worktree,
       [&](const Layout& on) {
         write(on.bare.Path("worktrees/task/config.worktree"), "[core]\n\tpager = x\n");
       }},
      {"the operator's config", &Layout::worktree,
       [&](const Layout& on) { write(on.global, "[core]\n\tpager = x\n"); }},
      {".git of the worktree", &Layout::worktree,
       [&](const Layout& on) { rewrite(path::Join(on.worktree, ".git"), "/task", "/tasl"); }},
      {"commondir", &Layout::worktree,
       [&](const Layout& on) { rewrite(on.bare.Path("worktrees/task/commondir"), "../..", "../.x"); }},
      {"HEAD", &Layout::worktree,
       [&](const Layout& on) { rewrite(on.bare.Path("worktrees/task/HEAD"), "task", "tasl"); }, true},
      {".git in a bare repository", &Layout::bare_path,
       [&](const Layout& on) { write(on.bare.Path(".git"), "gitdir: /x\n"); }},
      {"objects replaced", &Layout::bare_path,
       [&](const Layout& on) {
         EXPECT_OK(os::Rename(on.bare.Path("objects"), on.bare.Path("objects.was")));
         EXPECT_OK(os::Mkdir(on.bare.Path("objects")));
       }},
  };
  for (const auto& change : cases) {
    SCOPED_TRACE(change.What);
    const Layout on;
    proc::Env env = GitEnvironment();
    env.Set("GIT_CONFIG_GLOBAL", on.global);
    const std::string& folder = on.*change.Folder;
    const std::optional<ConfigSources> was = ConfigSources::Look(folder, env);
    ASSERT_TRUE(was);
    change.Change(on);
    const std::optional<ConfigSources> now = ConfigSources::Look(folder, env);
    EXPECT_FALSE(now && was->Unchanged(*now));
    EXPECT_EQ(now && was->Serves(*now), change.Serves);
    const std::optional<ConfigSources> again = was->Again();
    EXPECT_FALSE(again && was->Unchanged(*again));
  }
}

// What the agent's own work touches leaves the reading as it was, though a folder's new entry shows that
// something moved while git read.
TEST_F(ConfigSourcesUnixTest, KeepsWhatTheAgentsWorkLeavesAlone) {
  const ConfigSources was = Look(on_.worktree);
  GitRepo(on_.worktree).Commit({{"a.txt", "a\n"}});
  on_.dir.Write(on_.bare.Path("FETCH_HEAD"), "");
  const ConfigSources now = Look(on_.worktree);
  EXPECT_TRUE(was.Unchanged(now));
  EXPECT_FALSE(was.Untouched(now));
  EXPECT_TRUE(now.Untouched(*now.Again()));
}

// What one look's files gave serves each folder where git reads the same configuration files, as they were:
// a bare repository's serves its worktree, pinned or not. Where git looks for the repository in the folder
// itself, and would go further up from one whose files it refuses, only a look there serves.
TEST_F(ConfigSourcesUnixTest, ServesEachFolderThatReadsTheSameFiles) {
  proc::Env pinning = env_;
  pinning.Set("GIT_DIR", on_.bare.Path("worktrees/task"));
  pinning.Set("GIT_COMMON_DIR", on_.bare.Path());
  pinning.Set("GIT_WORK_TREE", on_.worktree);
  const ConfigSources bare = Look(on_.bare_path);
  const ConfigSources worktree = Look(on_.worktree);
  const std::optional<ConfigSources> pinned = ConfigSources::Look(on_.worktree, pinning);
  ASSERT_TRUE(pinned);
  const ConfigSources checkout = Look(on_.checkout_path);
  EXPECT_EQ(worktree.ConfigurationFiles(), bare.ConfigurationFiles());
  EXPECT_EQ(pinned->ConfigurationFiles(), bare.ConfigurationFiles());
  for (const ConfigSources* kept : {&bare, &worktree, &*pinned}) {
    EXPECT_TRUE(kept->Serves(worktree));
    EXPECT_TRUE(kept->Serves(*pinned));
    EXPECT_FALSE(kept->Serves(checkout));
    EXPECT_FALSE(checkout.Serves(*kept));
  }
  EXPECT_TRUE(bare.Serves(bare));
  EXPECT_FALSE(worktree.Serves(bare));
  EXPECT_FALSE(pinned->Serves(bare));
  // The worktree's own configuration file, which git reads there alone.
  ASSERT_OK(os::WriteFile(on_.bare.Path("worktrees/task/config.worktree"), "[core]\n\tpager = x\n"));
  EXPECT_NE(Look(on_.worktree).ConfigurationFiles(), bare.ConfigurationFiles());
  EXPECT_FALSE(bare.Serves(Look(on_.worktree)));
}

TEST_F(ConfigSourcesUnixTest, SettlesOnceNoChangeCanHideInATimestamp) {
  const Time written = Clock::System().Now();
  on_.dir.Write("global", "[core]\n\tpager = x\n");
  const ConfigSources fresh = Look(on_.worktree);
  EXPECT_FALSE(fresh.SettledBefore(written));
  // Just after the write, however long the look took: the file's time is the write's, or at most a tick of
  // the kernel's clock before it.
  EXPECT_FALSE(fresh.SettledBefore(written + 5ms));
  EXPECT_TRUE(fresh.SettledBefore(Clock::System().Now() + 1s));
  // A file system that keeps whole milliseconds may keep whole seconds.
  ASSERT_OK(os::SetModTime(on_.global, std::chrono::floor<std::chrono::seconds>(written)));
  const ConfigSources coarse = Look(on_.worktree);
  EXPECT_FALSE(coarse.SettledBefore(Clock::System().Now() + 1s));
  EXPECT_TRUE(coarse.SettledBefore(Clock::System().Now() + 4s));
}

// A run may rename a pipe or a link into the place of a file between the look at its entry and its opening:
// the file is then refused, and the look never waits on the pipe nor takes what it or the link's target gave
// for the file's content.
TEST_F(ConfigSourcesUnixTest, APipeRenamedIntoAFilesPlaceIsRefusedWithoutWaiting) {
  const std::string config = on_.bare.Path("config");
  const std::string held = Must(os::ReadFile(config));
  int told = 0;
  int taken = 0;
  {
    const test::SwappedEntry swapped(
        config, {.File = held, .Linked = "[core]\n\tpager = linked\n", .Piped = "[core]\n\tpager = piped\n"});
    for (int look = 0; look < 2000; ++look) {
      const std::optional<ConfigSources> sources = ConfigSources::Look(on_.bare_path, env_);
      if (!sources) continue;
      ++told;
      if (sources->Configuration() != held) ++taken;
    }
  }
  EXPECT_EQ(taken, 0);
  EXPECT_GT(told, 0);
}

TEST(ConfigSourcesTest, LeavesOutTheSetupTrace) {
  EXPECT_EQ(
      ConfigSources::WithoutSetupTrace("10:00:00.000001 trace.c:311             setup: git_dir: .\n"
                                       "error: bad config line 1 in file config\n"
                                       "10:00:00.000002 trace.c:315             setup: prefix: (null)\n"),
      "error: bad config line 1 in file config\n");
}

}  // namespace
}  // namespace qv::gitops
