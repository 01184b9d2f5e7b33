/*
 * Checks over HTTP which repository a folder is matched to, with one temporary folder for local
 * repositories and another as the worktree root. One table covers nested folders, an inactive
 * repository, a sibling and the layout below the worktree root; a second test covers paths that
 * are refused.
 */
#include "api/repos/routes.h"

#include <string>

#include <gtest/gtest.h>

#include "api/testing.h"
#include "base/path.h"
#include "base/url.h"
#include "support/temp_dir.h"

namespace qv::api::repos {
namespace {

class RepoResolveTest : public test::RouteTest {
 protected:
  // The client is already serving by now, which is no problem because the handler reads the
  // worktree root anew on each request.
  RepoResolveTest() { config_.Set("WORKTREE_DIR", worktrees_.Path()); }

  test::ApiResponse Resolve(std::string_view folder) const {
    return api_.Get("/internal/repos/resolve?path=" + url::QueryEscape(folder));
  }

  test::TempDir root_;
  test::TempDir worktrees_;
  test::ApiClient api_ = Serve(Register);
};

TEST_F(RepoResolveTest, TheLongestLocalFolderThenTheCheckoutsAndWorkingTrees) {
  const std::string outer = root_.Path();
  const std::string inner = path::Join(outer, "packages", "inner");
  // The trailing slash is on purpose: the folder must still match once it is cleaned.
  const int64_t a = db_.InsertRepo({{"name", "outer"}, {"provider", "local"}, {"gitea_url", outer + "/"}});
  const int64_t b = db_.InsertRepo({{"name", "inner"}, {"provider", "local"}, {"gitea_url", inner}});
  const int64_t hosted = db_.InsertRepo({{"name", "hosted"}, {"gitea_url", "https://git.example/x/hosted"}});
  // Inactive, so a folder inside it must go to "outer", the next repository around it.
  db_.InsertRepo(
      {{"name", "gone"}, {"provider", "local"}, {"gitea_url", path::Join(outer, "gone")}, {"active", false}});
  db_.InsertTask({{"task_key", "HO-C-FIX-3"}, {"repo_id", hosted}});

  // Repo 0 stands for a refusal. The "-sibling" folder shares the text of the outer path but does
  // not lie inside it, so a plain prefix comparison would fail this case. The two hosted folders
  // reach the same repository in different ways, one by its name and one through its task.
  const struct {
    std::string Folder;
    int64_t Repo;
  } cases[] = {
      {outer, a},
      {path::Join(outer, "src"), a},
      {path::Join(inner, "lib"), b},
      {path::Join(outer, "gone", "x"), a},
      {outer + "-sibling", 0},
      {path::Join(worktrees_.Path(), "hosted", "src"), hosted},
      {path::Join(worktrees_.Path(), "HO-C-FIX-3.task", "src"), hosted},
      {path::Join(worktrees_.Path(), ".bare", "hosted"), 0},
  };
  for (const auto& c : cases) {
    const auto answer = Resolve(c.Folder);
    if (c.Repo == 0) {
      EXPECT_EQ(answer.Refusal(), "404 no registered repository holds " + c.Folder);
    } else {
      EXPECT_EQ(answer.JSON()["repo_id"].Int(), c.Repo) << c.Folder;
    }
  }
  // The inner repository was inserted after the outer one that also holds this folder, so the
  // answer must come from the longer path and not from the order of insertion.
  EXPECT_EQ(Resolve(path::Join(inner, "x")).JSON()["name"].String(), "inner");
}

TEST_F(RepoResolveTest, WantsAnAbsolutePath) {
  EXPECT_EQ(Resolve("relative/dir").Refusal(), "400 path must be an absolute folder path");
  EXPECT_EQ(api_.Get("/internal/repos/resolve").Refusal(), "400 path must be an absolute folder path");
}

}  // namespace
}  // namespace qv::api::repos
