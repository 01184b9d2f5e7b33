/*
 * Runs Resolve against a test database and real temporary folders, then checks lock keys and the
 * prompt text on grants built by hand. The fixture registers the task's own repository, and each
 * test writes dependency lists into that row before resolving, so the whole way from the database
 * to the grants is covered. The GrantTest cases need neither database nor folders, because LockKey
 * and Render work on the fields of a Grant alone.
 */
#include "context/workspace/workspace.h"

#include <gmock/gmock.h>

#include "base/text.h"
#include "os/system.h"
#include "support/database.h"
#include "support/temp_dir.h"

namespace qv::workspace {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class WorkspaceTest : public ::testing::Test {
 protected:
  int64_t Local(const std::string& name) {
    // For a local repository the gitea_url column holds its folder on this host.
    return db_.InsertRepo({{"name", name}, {"provider", "local"}, {"gitea_url", dir_.Mkdir(name)}});
  }
  Result ResolveWith(const std::vector<int64_t>& ids, const std::vector<std::string>& dirs) {
    // Resolve reads the lists from the row, so they have to be stored first; each call replaces
    // both.
    db_.Exec("UPDATE repos SET dependent_repo_ids = $2, dependent_dirs = $3 WHERE id = $1", own_, ids, dirs);
    return Resolve(Context::Background(), &db_.Pool(), {}, own_, dir_.Mkdir("tree"));
  }

  test::Database db_;
  test::TempDir dir_;
  // Must stay below db_ and dir_: its initialiser already uses both.
  int64_t own_ = Local("own");
};

TEST_F(WorkspaceTest, GrantsEachDirectoryOnceAndExplainsTheRest) {
  const int64_t lib = Local("lib");
  const int64_t by_folder = Local("by-folder");
  // The name begins like the worktree "tree", so a plain text-prefix comparison would wrongly take
  // it for a folder inside the worktree.
  dir_.Write("treetop/.git", "");
  // Of these 16 entries 4 are granted and 6 get a reason. The other 6 drop out silently: the own
  // repository by id and by folder, the second lib id, "lib/" as a folder, the blank and the
  // worktree itself.
  const Result result = ResolveWith(
      {own_, lib, lib, 999, db_.InsertRepo({{"name", "hosted"}}),
       db_.InsertRepo({{"name", "off"}, {"active", false}}),
       db_.InsertRepo({{"name", "gone"}, {"provider", "local"}, {"gitea_url", dir_.Path("gone")}})},
      {" ", dir_.Path("lib") + "/", dir_.Path("by-folder"), dir_.Path("treetop"), dir_.Mkdir("plain"),
       dir_.Path("own"), dir_.Path("tree"), dir_.Mkdir("tree/in"), dir_.Path("nowhere")});

  ASSERT_THAT(result.Names(), ElementsAre("lib", "by-folder", "treetop", "plain"));
  // by-folder was named only by its path, yet it is recognised as the registered repository there.
  EXPECT_THAT(result.RepoIDs(), ElementsAre(lib, by_folder));
  EXPECT_TRUE(result.Grants[2].IsGitRepo);
  EXPECT_FALSE(result.Grants[3].IsGitRepo);
  // Registered repositories lock by name; treetop is a git repository but not registered, so it
  // gets a folder key like plain.
  EXPECT_THAT(result.LockKeys(),
              ElementsAre("by-folder", StartsWith("dir:plain#"), StartsWith("dir:treetop#"), "lib"));
  EXPECT_THAT(result.Skipped,
              ElementsAre("repo #999: no longer registered", StartsWith("hosted: remote repository — "),
                          "off: repository is inactive", "gone: not checked out on this host",
                          "in: inside the task's own working directory",
                          dir_.Path("nowhere") + ": no such directory on this host"));
}

TEST_F(WorkspaceTest, GrantsAtMostEight) {
  std::vector<std::string> dirs;
  for (int i = 0; i < 10; ++i) dirs.push_back(dir_.Mkdir(std::to_string(i)));
  const Result result = ResolveWith({}, dirs);
  EXPECT_EQ(result.Grants.size(), 8u);
  EXPECT_EQ(result.Truncated, 2);
}

TEST(GrantTest, OneFolderHasOneLockKey) {
  const auto key = [](std::string path) { return Grant{.Path = std::move(path)}.LockKey(); };
  EXPECT_EQ(key("/work/x/../lib/"), key("\\work\\lib"));
  EXPECT_EQ(key("/work/Lib") == key("/work/lib"), os::kWindows);
  // "dir:" is 4 characters, the name is cut from 40 to 32, then come "#" and 12 more: 49.
  EXPECT_EQ(key("/" + Repeat("n", 40)).size(), 4u + 32 + 1 + 12);
  EXPECT_EQ(key(" "), "");
}

TEST(GrantTest, RendersGitRulesOnlyForRepositories) {
  std::vector<Grant> grants = {{.Name = "docs", .Path = "/docs"}};
  EXPECT_EQ(Render({}, true), "");
  EXPECT_THAT(Render(grants, true), Not(HasSubstr("git")));
  // One repository among the grants is enough to bring in the git rules.
  grants.push_back({.Name = "lib", .Path = "/lib", .IsGitRepo = true, .Branch = "main"});
  EXPECT_THAT(
      Render(grants, true),
      HasSubstr(
          "\n\n- docs — folder at /docs\n- lib — git repository at /lib (default branch main)\n\nRules"));
  EXPECT_THAT(Render(grants, true), HasSubstr("commit them there"));
  EXPECT_THAT(Render(grants, false), HasSubstr("must NOT commit"));
}

}  // namespace
}  // namespace qv::workspace
