/*
 * Runs the linking against a test database and temporary folders, and checks the path and merging
 * functions without them. Session builds undecided rows, with origin "unknown" and a null
 * repository, so that the steps have something to fill. Enrich hands them to EnrichSessions with
 * the fixture's pool, log and folders; row order is unchanged, so the expectations go by position.
 */
#include "sessions/attribution.h"

#include <string>

#include <gtest/gtest.h>

#include "base/path.h"
#include "os/system.h"
#include "support/database.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::sessions {
namespace {

Row Session(std::string_view id, std::string_view cwd, double last = 0, json::Value key = {}) {
  return {{"session_id", std::string(id)},
          {"cwd", std::string(cwd)},
          {"last_activity", last},
          {"task_key", std::move(key)},
          {"origin", "unknown"},
          {"repo_id", json::Value()},
          {"size_bytes", 10}};
}

class AttributionTest : public ::testing::Test {
 protected:
  Rows Enrich(Rows rows) const {
    EnrichSessions(Context::Background(), &db_.Pool(), log_.Logger(), dirs_, rows);
    return rows;
  }

  test::LogCapture log_;
  test::Database db_;
  test::TempDir dir_;
  // Initialized from `dir_`, which therefore has to be declared earlier.
  EnrichDirs dirs_{.Worktree = dir_.Mkdir("trees"), .Root = dir_.Mkdir("root")};
  // Absolute on either system.
  const std::string src_ = dir_.Path("src");
  std::string Src(std::string_view rest) const { return path::Join(src_, std::string(rest)); }
};

TEST_F(AttributionTest, LinksByRunThenByKeyThenByFolder) {
  // The trailing slash must not keep the folder "app" itself from matching, which row 6 checks.
  const int64_t app = db_.InsertRepo({{"name", "app"}, {"gitea_url", Src("app") + "/"}});
  // Lies inside "app", so the folder of "s-web" is below both roots and the inner one has to win.
  const int64_t web = db_.InsertRepo({{"name", "web"}, {"gitea_url", Src("app/web")}});
  db_.InsertRepo({{"name", "hosted"}, {"gitea_url", "https://example.invalid/x.git"}});
  const int64_t older = db_.InsertTask({{"task_key", "AB-1"}, {"repo_id", app}});
  const int64_t newer = db_.InsertTask({{"task_key", "AB-2"}, {"status", "running"}});
  db_.Insert("task_runs", {{"task_id", older}, {"session_id", "s-run"}});
  db_.Insert("task_runs", {{"task_id", newer}, {"session_id", "s-run"}});
  // Two tasks share the key ABC-7 with different repositories and states; the one inserted later
  // must decide.
  db_.InsertTask({{"task_key", "ABC-7"}, {"repo_id", app}, {"status", "failed"}});
  const int64_t abc7 = db_.InsertTask({{"task_key", "ABC-7"}, {"repo_id", web}, {"status", "test"}});
  dir_.Mkdir("trees/ABC-7.task");

  const Rows rows = Enrich({
      Session("s-run", Src("app")),
      Session("s-tree", path::Join(dirs_.Worktree, "ABC-7.task", "sub")),
      Session("s-skill", "/x/skill-work-ABC-8"),
      Session("s-skill2", "/x/skill-work/ABC-9"),
      Session("s-web", Src("app/web/ui")),
      Session("s-near", Src("application")),
      Session("s-console", Src("app")),
      Session("s-ask", "/tmp/assistant-42"),
      Session("s-ask2", "/tmp/agent-assistant-7"),
      Session("s-root", path::Join(dirs_.Root, "scratch")),
      Session("s-empty", "", 0, "ABC-7"),
  });
  // The newest run decides, and a task without a repository keeps a null one.
  EXPECT_EQ(rows[0]["task_id"], newer);
  EXPECT_EQ(rows[0]["task_key"], "AB-2");
  EXPECT_EQ(rows[0]["task_status"], "running");
  // The session's folder is the root of "app", yet the null stands, because the run has settled
  // the repository.
  EXPECT_TRUE(rows[0]["repo_id"].IsNull());
  EXPECT_EQ(rows[0]["origin"], "quorvantelisk");

  EXPECT_EQ(rows[1]["task_key"], "ABC-7");
  EXPECT_EQ(rows[1]["task_id"], abc7);
  EXPECT_EQ(rows[1]["task_status"], "test");
  EXPECT_EQ(rows[1]["repo_name"], "web");
  // No task has this key, so the row keeps the key that its folder names but gets no task id.
  EXPECT_EQ(rows[2]["task_key"], "ABC-8");
  EXPECT_FALSE(rows[2].Has("task_id"));
  EXPECT_EQ(rows[3]["task_key"], "ABC-9");
  EXPECT_EQ(rows[4]["repo_id"], web);
  // "application" begins with "app" but is not below it.
  EXPECT_TRUE(rows[5]["repo_id"].IsNull());
  EXPECT_EQ(rows[5]["origin"], "external");
  EXPECT_EQ(rows[6]["repo_name"], "app");
  EXPECT_EQ(rows[6]["origin"], "console");
  EXPECT_EQ(rows[7]["origin"], "assistant");
  EXPECT_EQ(rows[8]["origin"], "assistant");
  // No repository matches here; being below the system's root is enough for "console".
  EXPECT_EQ(rows[9]["origin"], "console");
  // ABC-7 has only its ".task" tree, so the repository root stands in.
  EXPECT_EQ(rows[10]["cwd"], Src("app/web"));
}

// The first session gets its repository through its run and has no tree named AB-3, so the
// repository root becomes its folder. The second task has no repository, so only its existing tree
// can supply one.
TEST_F(AttributionTest, EmptyFolderTakesTheTreeOrTheRepositoryRoot) {
  const int64_t app = db_.InsertRepo({{"name", "app"}, {"gitea_url", Src("app")}});
  const int64_t task = db_.InsertTask({{"task_key", "AB-3"}, {"repo_id", app}});
  db_.Insert("task_runs", {{"task_id", task}, {"session_id", "s1"}});
  dir_.Mkdir("trees/AB-4");
  db_.InsertTask({{"task_key", "AB-4"}});
  const Rows rows = Enrich({Session("s1", ""), Session("s2", "", 0, "AB-4")});
  EXPECT_EQ(rows[0]["cwd"], Src("app"));
  EXPECT_EQ(rows[1]["cwd"], path::Join(dirs_.Worktree, "AB-4"));
}

TEST(AttributionPathTest, WindowsFoldersCompareWithEitherSlash) {
  EXPECT_EQ(TaskKeyFromPath(R"(C:\trees\AB-5.task\src)", "C:/trees/"), "AB-5");
  // An empty worktree skips the first attempt, and the parent folder "skill-work" identifies the
  // key.
  EXPECT_EQ(TaskKeyFromPath(R"(C:\x\skill-work\AB-6)", ""), "AB-6");
  // A hidden folder under the trees is no task, and it has no skill-run name to fall back on.
  EXPECT_EQ(TaskKeyFromPath("/trees/.hidden/x", "/trees"), "");
  EXPECT_EQ(TaskKeyFromPath("/trees", "/trees"), "");
  EXPECT_EQ(TaskKeyFromPath("", "/trees"), "");
}

TEST_F(AttributionTest, OnWindowsAFolderBelowARepositoryMatchesInAnyCaseAndSlash) {
  const int64_t app = db_.InsertRepo({{"name", "app"}, {"gitea_url", R"(C:\src\app\)"}});
  // The first folder differs from the registered one in letter case and slashes; the second merely
  // shares its beginning.
  const Rows rows = Enrich({Session("s1", "c:/SRC/App/ui"), Session("s2", R"(C:\src\application)")});
  // Only Windows reads the folder as absolute, and only it ignores the letter case.
  EXPECT_EQ(rows[0]["repo_id"], os::kWindows ? json::Value(app) : json::Value());
  EXPECT_EQ(rows[0]["origin"], os::kWindows ? "console" : "external");
  EXPECT_EQ(rows[1]["origin"], "external");
}

TEST_F(AttributionTest, WithoutAPoolOrIDsNothingChanges) {
  Rows rows{Session("s1", "/src/app")};
  EnrichSessions(Context::Background(), nullptr, log_.Logger(), dirs_, rows);
  EXPECT_EQ(rows[0]["origin"], "unknown");
  // Without a session id the function returns before any step. Had the folder step run, the origin
  // would have become "external".
  Rows nameless{Row{{"cwd", "/x"}, {"origin", "unknown"}}};
  EnrichSessions(Context::Background(), &db_.Pool(), log_.Logger(), dirs_, nameless);
  EXPECT_EQ(nameless[0]["origin"], "unknown");
}

TEST(SessionDedupeTest, MergesOneSessionThenOneTask) {
  Row newer = Session("s1", "", 20);
  newer.Set("status", "active");
  newer.Set("started_at", "2026-01-02T00:00:00Z");
  Row older = Session("s1", "/src", 10);
  older.Set("size_bytes", 50);
  older.Set("status", "ended");
  older.Set("started_at", "2026-01-01T00:00:00Z");
  older.Set("origin", "console");
  // Passed oldest first, so the sort has to bring the newer row to the front before merging.
  Rows merged = DedupeSessions({older, newer});
  ASSERT_EQ(merged.size(), 1U);
  // 10 from the newer row plus 50 from the older.
  EXPECT_EQ(merged[0]["size_bytes"], 60);
  EXPECT_EQ(merged[0]["session_count"], 2);
  EXPECT_EQ(merged[0]["started_at"], "2026-01-01T00:00:00Z");
  // Status is not merged, so the newer row's value remains, while its blank folder and unknown
  // origin are filled from the older row.
  EXPECT_EQ(merged[0]["status"], "active");
  EXPECT_EQ(merged[0]["cwd"], "/src");
  EXPECT_EQ(merged[0]["origin"], "console");

  const Rows task = DedupeSessions({Session("a", "", 3, "K-1"), Session("b", "", 2, "K-1"),
                                    Session("c", "", 1, "K-1"), Row{{"cwd", "x"}}, Row{{"cwd", "y"}}});
  // The three K-1 sessions become one row, and the two rows with neither id nor key stay separate.
  ASSERT_EQ(task.size(), 3U);
  EXPECT_EQ(task[0]["session_id"], "a");
  EXPECT_EQ(task[0]["session_count"], 3);
  EXPECT_TRUE(DedupeSessions({}).empty());
}

}  // namespace
}  // namespace qv::sessions
