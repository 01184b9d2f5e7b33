/*
 * Runs Harvest and ImportResultFolders on temporary folders, with a test database and blob store,
 * and compares the rows and bytes that they file. Most cases harvest the same task or folder more
 * than once or in competition with other files, since what matters is which content, title and
 * flag remain.
 */
#include "artifacts/folders/harvest.h"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "artifacts/folders/import.h"
#include "artifacts/store/testing.h"
#include "platform/config/testing.h"
#include "support/log_capture.h"
#include "support/matchers.h"

namespace qv::artifacts::folders {
namespace {

using ::testing::ElementsAre;
using Filed = std::tuple<std::string, std::string, std::string, bool>;

// The store fixture is a base and not a member, so db_ and blobs_ already exist when the members
// below use them in their initializers.
class HarvestTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  // Rows marked as deleted are left out, and the sorting by path gives ElementsAre a fixed order.
  std::vector<Filed> FiledOf(int64_t task) const {
    return db_.All<Filed>(R"(SELECT logical_path, kind, title, "primary" FROM artifacts
                             WHERE task_id = $1 AND deleted_at IS NULL ORDER BY logical_path)",
                          task);
  }
  // Goes from the path to the hash and from there to the blob, so it proves that the content was
  // stored and not just the row.
  std::string Bytes(int64_t task, std::string_view path) const {
    const std::string hash = db_.Get<std::string>(
        "SELECT sha256 FROM artifacts WHERE task_id = $1 AND logical_path = $2", task, path);
    return test::Must(test::Must(store_.Open(hash))->ReadAll());
  }
  void Run(runner::ArtifactHarvest harvest) const {
    Harvest(ctx_, db_.Pool(), log_.Logger(), std::move(harvest));
  }

  test::LogCapture log_;
  // Harvest opens the blob store of the current settings, so ARTIFACT_DIR must point at the
  // fixture's folder for store_ to find what was saved.
  test::ScopedConfig config_{{"ARTIFACT_DIR", blobs_.Path()}};
  const int64_t task_ = db_.InsertTask({{"task_key", "LIGHT-1"}});
  test::TempDir folder_;
};

TEST_F(HarvestTest, ALightRunFilesItsFolderAndTheFinalMessageUnlessItWroteAResult) {
  folder_.Write("notes.txt", "notes");
  Run({.TaskID = task_, .TaskKey = "LIGHT-1", .Dir = folder_.Path(), .FinalMessage = "all done\n"});
  EXPECT_THAT(FiledOf(task_), ElementsAre(Filed("final_message.md", "final_message", "Final message", false),
                                          Filed("notes.txt", "file", "notes.txt", false)));
  EXPECT_EQ(Bytes(task_, "final_message.md"), "all done\n");

  folder_.Write("RESULT.md", "# result");
  // The folder now has a RESULT.md, so "again" is not filed and the message of the first run goes.
  Run({.TaskID = task_, .TaskKey = "LIGHT-1", .Dir = folder_.Path(), .FinalMessage = "again"});
  EXPECT_THAT(FiledOf(task_), ElementsAre(Filed("RESULT.md", "file", "RESULT.md", true),
                                          Filed("notes.txt", "file", "notes.txt", false)));
  // FiledOf would also hide a row that is merely marked as deleted; this count shows that none is
  // left at all.
  EXPECT_EQ(db_.Count("artifacts WHERE logical_path = 'final_message.md'"), 0);
}

TEST_F(HarvestTest, ABlankFinalMessageIsNotFiled) {
  // The folder is empty, so the message would be the only candidate, and it trims to nothing.
  Run({.TaskID = task_, .Dir = folder_.Path(), .FinalMessage = "  \n\t\n"});
  EXPECT_EQ(db_.Count("artifacts"), 0);
}

TEST_F(HarvestTest, ACodingRunFilesTheApprovedPlanThenItsDeliverablesOnTheNewestRun) {
  // The older run has the lower id and must not be the one the artifacts are tied to.
  db_.Insert("task_runs", {{"task_id", task_}, {"attempt", 1}, {"status", "failed"}});
  const int64_t newest = db_.Insert(
      "task_runs",
      {{"task_id", task_},
       {"attempt", 2},
       {"status", "success"},
       {"claude_output", R"({"type":"result","subtype":"success","is_error":false,"result":"coded it"})"}});
  // The same path as the approved plan below but other content. Being saved later, it replaces the
  // bytes, the kind's title and the primary flag.
  folder_.Write("PLAN.md", "# the agent's plan");
  // FinalMessage is left empty, so the message has to come from the newest run's stored output.
  const runner::ArtifactHarvest harvest{
      .TaskID = task_,
      .Vendor = "anthropic",
      .Model = "m",
      .Deliverables = folder_.Path(),
      .Files = {{.LogicalPath = "PLAN.md", .Kind = "plan", .Title = "Approved plan", .Data = "# approved"}}};
  Run(harvest);
  EXPECT_THAT(FiledOf(task_),
              ElementsAre(Filed("PLAN.md", "plan", "PLAN.md", true),
                          Filed("final_message.md", "final_message", "Final message", false)));
  EXPECT_EQ(Bytes(task_, "PLAN.md"), "# the agent's plan");
  EXPECT_EQ(Bytes(task_, "final_message.md"), "coded it");
  // Both the plan and the final message carry the second run's id.
  EXPECT_EQ(db_.Count("artifacts WHERE run_id = $1 AND vendor = 'anthropic'", newest), 2);

  // The same plan in the folder changes nothing of what the approved plan recorded.
  const int64_t other = db_.InsertTask();
  folder_.Write("PLAN.md", "# approved");
  runner::ArtifactHarvest same = harvest;
  same.TaskID = other;
  Run(same);
  EXPECT_THAT(FiledOf(other), ElementsAre(Filed("PLAN.md", "plan", "Approved plan", false)));
}

TEST_F(HarvestTest, AFailedSaveIsLoggedAndTheRestIsFiled) {
  // The bad path stands first, so that ok.md shows the loop going on after a failed save.
  Run({.TaskID = task_,
       .TaskKey = "LIGHT-1",
       .Dir = folder_.Path(),
       .Files = {{.LogicalPath = "../escape", .Kind = "file", .Data = "x"},
                 {.LogicalPath = "ok.md", .Kind = "file", .Data = "y"}}});
  EXPECT_TRUE(log_.Contains("could not file artifact"));
  EXPECT_TRUE(log_.Contains("artifact: bad logical path"));
  EXPECT_EQ(db_.Count("artifacts"), 1);
}

TEST_F(HarvestTest, ImportFilesTheFoldersOfExistingTasksOnce) {
  test::TempDir root;
  // Two tasks share the key LIGHT-2. The one inserted last has the higher id and gets the folder.
  const int64_t second = db_.InsertTask({{"task_key", "LIGHT-2"}, {"repo_id", db_.InsertRepo()}});
  const int64_t newer = db_.InsertTask({{"task_key", "LIGHT-2"}, {"repo_id", db_.InsertRepo()}});
  root.Write("LIGHT-1/RESULT.md", "one");
  root.Write("LIGHT-2/a/b.csv", "x,y");
  root.Write("NO-TASK/RESULT.md", "none");
  root.Write(".hidden/RESULT.md", "none");
  root.Write("stray.txt", "stray");
  root.Mkdir("LIGHT-3");
  const Imported first = ImportResultFolders(ctx_, db_.Pool(), root.Path());
  ASSERT_OK(first.Outcome);
  // LIGHT-1 and LIGHT-2 count. NO-TASK and the empty LIGHT-3 match no task, .hidden starts with a
  // dot, and stray.txt is not a folder.
  EXPECT_EQ(first.Folders, 2);
  EXPECT_THAT(FiledOf(task_), ElementsAre(Filed("RESULT.md", "file", "RESULT.md", true)));
  EXPECT_THAT(FiledOf(newer), ElementsAre(Filed("a/b.csv", "data", "b.csv", false)));
  EXPECT_EQ(db_.Count("artifacts WHERE task_id = $1", second), 0);
  // If the newest time is the same after the second import, no row was written again. Folders is
  // still 2, because it counts the folders filed and not the changes.
  const Time stamped = db_.Get<Time>("SELECT max(updated_at) FROM artifacts");
  const Imported again = ImportResultFolders(ctx_, db_.Pool(), root.Path());
  EXPECT_EQ(again.Folders, 2);
  EXPECT_EQ(db_.Get<Time>("SELECT max(updated_at) FROM artifacts"), stamped);
  EXPECT_EQ(db_.Count("artifacts"), 2);
  // A root that can't be read is a failure, unlike a folder without a task.
  EXPECT_FALSE(ImportResultFolders(ctx_, db_.Pool(), root.Path("missing")).Outcome.has_value());
}

}  // namespace
}  // namespace qv::artifacts::folders
