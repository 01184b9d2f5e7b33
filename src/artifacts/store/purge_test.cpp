/*
 * Runs the purge against a real database and a blob folder, and checks both the rows it marks and
 * the files it leaves. The tests save through the registry, or write rows and files directly where
 * a state can't come from a save, then delete tasks and call Purge. They cover shared blobs, the
 * row limit, files that are not blobs, a store without a root, and a save running beside the
 * purge.
 */
#include "artifacts/store/purge.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "artifacts/store/testing.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "os/system.h"
#include "support/log_capture.h"
#include "support/matchers.h"

namespace qv::artifacts::store {
namespace {

class PurgeTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  int64_t Purge() { return PurgeArtifacts(ctx_, db_.Pool(), store_, log_.Logger()); }
  // Deleting the task doesn't remove its artifact rows but sets their deleted_at, which is what
  // puts them on the work list.
  void DeleteTask(int64_t id) const { db_.Exec("DELETE FROM tasks WHERE id = $1", id); }
  std::string BlobFile(std::string_view data) const { return test::Must(store_.PathOf(SumHex(data))); }

  test::LogCapture log_;
};

TEST_F(PurgeTest, ASharedBlobOutlivesOneTaskAndLeavesWithTheLast) {
  const int64_t first = db_.InsertTask();
  const int64_t second = db_.InsertTask();
  Save(first, "report.md", "shared");
  Save(second, "copy.md", "shared");
  Save(first, "own.md", "only first");

  DeleteTask(first);
  EXPECT_EQ(db_.Count("artifacts WHERE deleted_at IS NOT NULL"), 2);
  // Both rows of the first task count, although only one file goes: the other blob is still named
  // by the second task's row.
  EXPECT_EQ(Purge(), 2);
  EXPECT_TRUE(HasBlob("shared"));
  EXPECT_FALSE(HasBlob("only first"));
  EXPECT_EQ(db_.Count("artifacts WHERE purged_at IS NOT NULL"), 2);

  DeleteTask(second);
  EXPECT_EQ(Purge(), 1);
  EXPECT_FALSE(HasBlob("shared"));
  EXPECT_EQ(Purge(), 0);
  // Purging marks rows and never removes them, so all three saves are still on record.
  EXPECT_EQ(db_.Count("artifacts"), 3);
}

TEST_F(PurgeTest, TheWorkListDrainsFiveHundredRowsACall) {
  const int64_t task = db_.InsertTask();
  // No blob is stored for this hash, so the full counts below also show that removing a blob that
  // isn't there succeeds.
  db_.Exec(R"(INSERT INTO artifacts (task_id, logical_path, kind, sha256, size, deleted_at)
              SELECT $1, 'f' || n, 'file', $2, 1, NOW() FROM generate_series(1, 1200) AS n)",
           task, SumHex("gone"));
  EXPECT_EQ(Purge(), 500);
  // The ids come from one insert and run without gaps, so a span of 499 means the 500 lowest were
  // taken.
  EXPECT_EQ(db_.Get<int64_t>("SELECT max(id) - min(id) FROM artifacts WHERE purged_at IS NOT NULL"), 499);
  EXPECT_EQ(Purge(), 500);
  EXPECT_EQ(Purge(), 200);
  EXPECT_EQ(Purge(), 0);
}

TEST_F(PurgeTest, OrphansGoAndTemporaryAndStrayFilesStay) {
  const int64_t task = db_.InsertTask();
  Save(task, "live.txt", "live");
  ASSERT_OK(store_.Put(SumHex("orphan"), "orphan"));
  // A blob of a tombstoned row that the work list has not reached: the sweep takes it first.
  ASSERT_OK(store_.Put(SumHex("tombstoned"), "tombstoned"));
  db_.Exec(R"(INSERT INTO artifacts (task_id, logical_path, kind, sha256, size, deleted_at, purged_at)
              VALUES ($1, 'old', 'file', $2, 1, NOW(), NULL))",
           task + 1000, SumHex("tombstoned"));
  const std::string folder = path::Dir(BlobFile("orphan"));
  const std::string temp = path::Join(folder, ".put-12345");
  // The folder holds the first two characters of the hash and the file name the other 62; in upper
  // case they no longer form a blob name.
  const std::string upper = path::Join(folder, ToUpper(SumHex("orphan").substr(2)));
  ASSERT_OK(os::WriteFile(temp, "partial"));
  // On Windows the upper-case name is the blob's own file, since names there ignore case.
  if (!os::kWindows) {
    ASSERT_OK(os::WriteFile(upper, "stray"));
  }
  ASSERT_OK(os::MkdirAll(blobs_.Path("sha256/zz")));
  if (!os::kWindows) {
    // Two characters of folder and 62 zeros would pass as a blob name, so only the check for
    // regular files keeps the link out of the sweep.
    ASSERT_OK(os::Symlink(BlobFile("live"), path::Join(folder, std::string(62, '0'))));
  }

  // The one is the tombstoned row, which the work list handles. The orphan has no row, and what
  // the sweep removes isn't counted.
  EXPECT_EQ(Purge(), 1);
  EXPECT_FALSE(HasBlob("orphan"));
  EXPECT_FALSE(HasBlob("tombstoned"));
  EXPECT_TRUE(HasBlob("live"));
  EXPECT_TRUE(os::Exists(temp));
  EXPECT_EQ(os::Exists(upper), !os::kWindows);
  EXPECT_TRUE(os::IsDir(blobs_.Path("sha256/zz")));
  EXPECT_TRUE(os::IsDir(folder));
}

TEST_F(PurgeTest, WithoutAStoreRootEveryRowIsLoggedAndKept) {
  const int64_t task = db_.InsertTask();
  Save(task, "a", "a");
  DeleteTask(task);
  FSBlobStore unset{""};
  EXPECT_EQ(PurgeArtifacts(ctx_, db_.Pool(), unset, log_.Logger()), 0);
  EXPECT_TRUE(log_.Contains("artifact purge: blob not removed"));
  EXPECT_TRUE(log_.Contains("artifact store: ARTIFACT_DIR is not configured"));
  EXPECT_EQ(db_.Count("artifacts WHERE purged_at IS NULL"), 1);
  // The blob lies in the fixture's store, while the purge was given the store without a root.
  EXPECT_TRUE(HasBlob("a"));
}

// Each round deletes a task whose blob a save of another task reuses at the same time.
TEST_F(PurgeTest, ASaveRacingThePurgeNeverLosesALiveBlob) {
  for (int round = 0; round < 40; ++round) {
    const std::string data = "racing " + std::to_string(round);
    const int64_t doomed = db_.InsertTask();
    const int64_t saver = db_.InsertTask();
    Save(doomed, "x", data);
    DeleteTask(doomed);
    // Either order must end well: if the save takes the lock first, the purge finds its live row;
    // if the purge does, the save puts the blob again.
    std::thread purge([&] { Purge(); });
    Save(saver, "y", data);
    purge.join();
    ASSERT_TRUE(HasBlob(data)) << "round " << round;
    // A second purge with nothing beside it shows that the state left by the race is stable too.
    Purge();
    ASSERT_TRUE(HasBlob(data)) << "round " << round;
  }
}

}  // namespace
}  // namespace qv::artifacts::store
