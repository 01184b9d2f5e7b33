/*
 * Runs the tool routes against real git repositories, log files and a test database. The diff test
 * moves a single repository through the places where the route looks: first the task's worktree
 * folder, then the repository's own folder. One stored secret appears in the diff and in a log, so
 * both must come back masked. The limits of the cut are tested on BoundDiff directly, without a
 * server.
 */
#include "api/assistanttools/routes.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/assistanttools/diff.h"
#include "api/testing.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "vault/testing.h"

namespace qv::api::assistanttools {
namespace {

using ::testing::HasSubstr;

class AssistantToolsUnixTest : public test::RouteTest {
 protected:
  // This body runs after the client member is built, so the setting takes effect only because the
  // route looks up its git folders on each request.
  AssistantToolsUnixTest() { config_.Set("WORKTREE_DIR", config_.Root().Mkdir("worktrees")); }

  json::Value Diff(std::string_view key) {
    return api_.Get("/internal/tasks/" + std::string(key) + "/diff").JSON();
  }

  // Adds a new repository, a task and one run. The repository's name and the task's key double as
  // the folder names under worktrees, which is how a test chooses where the route finds the code.
  int64_t TaskOn(std::string_view repo, std::string_view key, std::string_view branch) {
    const int64_t task = db_.InsertTask(
        {{"repo_id", db_.InsertRepo({{"name", repo}, {"default_branch", "main"}})}, {"task_key", key}});
    db_.Insert("task_runs", {{"task_id", task}, {"branch", branch}, {"status", "success"}});
    return task;
  }

  // Wherever this value would appear, the answers must show "[global/TOKEN]" instead.
  test::ScopedSecrets secrets_{{"global/TOKEN", "s3cr3t-value"}};
  test::ApiClient api_ = Serve(Register);
};

TEST_F(AssistantToolsUnixTest, ADiffComesFromTheWorktreeOrElseTheBranch) {
  const std::string worktrees = config_.Root().Path("worktrees");
  TaskOn("web", "WEB-1", "agent/web-1");
  test::GitRepo tree = test::GitRepo::Create({{"a.txt", "one\n"}});
  // The branch name has to match the default branch in the database, or the merge base would not
  // be found.
  tree.Git({"branch", "-M", "main"});
  tree.Git({"checkout", "-q", "-b", "agent/web-1"});
  tree.Commit({{"a.txt", "two s3cr3t-value\n"}});
  tree.Write("b.txt", "uncommitted\n");
  // Staged but not committed: git diff leaves out files that it does not track, so without this
  // step b.txt would be missing.
  tree.Git({"add", "b.txt"});
  // The folder's name is now the task's key, which makes it the task's worktree.
  ASSERT_EQ(std::rename(tree.Path().c_str(), (worktrees + "/WEB-1").c_str()), 0);

  const json::Value from_worktree = Diff("WEB-1");
  EXPECT_EQ(from_worktree["source"].String(), "worktree");
  EXPECT_EQ(from_worktree["retrieval_status"].String(), "ok");
  EXPECT_THAT(from_worktree["diff"].String(), HasSubstr("+two [global/TOKEN]"));
  EXPECT_THAT(from_worktree["diff"].String(), HasSubstr("+uncommitted"));
  // One file comes from the commit and one from the staged change.
  EXPECT_THAT(from_worktree["stat"].String(), HasSubstr("2 files changed"));
  EXPECT_FALSE(from_worktree["truncated"].Bool());

  // The worktree is gone, the repository's folder still has the branch.
  ASSERT_EQ(std::rename((worktrees + "/WEB-1").c_str(), (worktrees + "/web").c_str()), 0);
  test::GitRepo checkout(worktrees + "/web");
  // Drops the staged file, so that only the committed work is left on the branch. Checking out
  // main next shows that the route goes by the branch's name and not by what is checked out.
  checkout.Git({"reset", "-q", "--hard"});
  checkout.Git({"checkout", "-q", "main"});
  const json::Value from_branch = Diff("WEB-1");
  EXPECT_EQ(from_branch["source"].String(), "branch");
  EXPECT_THAT(from_branch["diff"].String(), HasSubstr("+two [global/TOKEN]"));
  EXPECT_THAT(from_branch["diff"].String(), Not(HasSubstr("uncommitted")));

  // A worktree folder that git cannot read gives no diff, and says so rather than "ok".
  TaskOn("cli", "CLI-1", "agent/cli-1");
  // The folder exists, so it is chosen as the worktree, but each git call in it fails.
  config_.Root().Write("worktrees/CLI-1/a.txt", "not a repository\n");
  const json::Value unreadable = Diff("CLI-1");
  EXPECT_EQ(unreadable["retrieval_status"].String(), "unavailable");
  EXPECT_THAT(unreadable["detail"].String(), HasSubstr("git could not compute the diff"));
  EXPECT_FALSE(unreadable.Has("diff"));

  // Neither a worktree nor a repository folder exists for this task, so the search ends without a
  // revision.
  TaskOn("api", "API-1", "-x");
  EXPECT_EQ(Diff("API-1")["retrieval_status"].String(), "no_match");
  // A task without a repository or a run is still found, and is told apart from the unknown key
  // below.
  db_.InsertTask({{"task_key", "LONE-1"}});
  EXPECT_EQ(Diff("LONE-1")["detail"].String(), "this task has no repository, so it has no diff");
  EXPECT_EQ(api_.Get("/internal/tasks/a..b/diff").Refusal(), "400 invalid task key");
  EXPECT_EQ(api_.Get("/internal/tasks/NONE-9/diff").Refusal(), "404 task not found");
}

TEST(AssistantDiffTest, TheCutCountsCharactersAndIsMarkedOnlyWhenItCuts) {
  // Exactly 40960 characters pass unmarked, and a single one more brings the cut and its marker.
  const BoundedDiff small = BoundDiff(std::string(40960, 'a'));
  EXPECT_FALSE(small.Truncated);
  const BoundedDiff over = BoundDiff(std::string(40961, 'a'));
  EXPECT_TRUE(over.Truncated);
  EXPECT_EQ(over.Text, std::string(40960, 'a') + "\n… [diff truncated]");
  // These 30000 characters take 60000 bytes, so a limit counted in bytes would cut them.
  std::string wide;
  for (int i = 0; i < 30000; ++i) wide += "é";
  EXPECT_FALSE(BoundDiff(wide).Truncated);
  // At 50 MiB the text is far larger than the window that BoundDiff masks first.
  EXPECT_TRUE(BoundDiff(std::string(50 << 20, 'b')).Truncated);
}

TEST_F(AssistantToolsUnixTest, LogsReposTemplatesAndASummary) {
  // The Windows line ends must not show up in the returned lines.
  config_.Root().Write("logs/worker.log", "old\r\nsecret s3cr3t-value\r\nlast\r\n");
  // Points the search for logs at the fixture's own root, where worker.log was just written.
  const test::ScopedEnv root("QUORVANTELISK_ROOT", config_.Root().Path());
  EXPECT_EQ(api_.Get("/internal/logs/worker/tail?lines=2").JSON()["lines"],
            json::Value(json::Array{"secret [global/TOKEN]", "last"}));
  // A count that is no number falls back to the default of 120, more than the three lines in the
  // file.
  EXPECT_EQ(api_.Get("/internal/logs/worker/tail?lines=abc").JSON()["lines"].Items().size(), 3u);
  EXPECT_EQ(api_.Get("/internal/logs/web/tail").JSON()["retrieval_status"].String(), "no_match");
  EXPECT_EQ(api_.Get("/internal/logs/other/tail").Refusal(), "400 log must be worker or web");

  const int64_t repo = db_.InsertRepo({{"name", "web"}});
  db_.InsertTask({{"repo_id", repo}, {"status", "failed"}});
  db_.InsertTask({{"repo_id", repo}, {"status", "failed"}});
  db_.Insert("task_templates", {{"name", "nightly"}, {"description", std::string(500, 'd')}});
  // Both values are out of bounds on purpose: the days are lowered to 365, and the unreadable id
  // is dropped, so the summary covers all repositories.
  const json::Value summary = api_.Get("/internal/analytics/summary?days=400&repo_id=abc").JSON();
  EXPECT_EQ(summary["days"].Int(), 365);
  EXPECT_TRUE(summary["repo_id"].IsNull());
  EXPECT_EQ(summary["tasks_by_status"]["failed"].Int(), 2);
  EXPECT_EQ(api_.Get("/internal/repos").JSON()["repos"][0]["name"].String(), "web");
  const json::Value templates = api_.Get("/internal/templates").JSON();
  // The description of 500 characters is cut to 400 plus the mark, and the missing type is filled
  // in.
  EXPECT_EQ(templates["templates"][0]["description"].String(), std::string(400, 'd') + "…");
  EXPECT_EQ(templates["templates"][0]["task_type"].String(), "coding");

  // Without a database the lists say so in their detail, while the log route goes on working.
  const test::ApiClient bare = ServeWithoutDatabase(Register);
  EXPECT_EQ(bare.Get("/internal/repos").JSON()["detail"].String(),
            "repo_list needs the database, which is not reachable right now");
  EXPECT_EQ(bare.Get("/internal/logs/worker/tail").JSON()["retrieval_status"].String(), "ok");
  for (const std::string path : {"/internal/tasks/A-1/diff", "/internal/logs/worker/tail",
                                 "/internal/analytics/summary", "/internal/repos", "/internal/templates"}) {
    // Access is checked before the handler runs: the unknown task A-1 gives 401 here, not 404.
    EXPECT_EQ(api_.WithoutToken().Get(path).Status, 401) << path;
  }
}

}  // namespace
}  // namespace qv::api::assistanttools
