/*
 * Runs ResolveArtifactInputs and RestoreArtifactHeads against a temporary folder, with the
 * database and blob store of the shared fixture behind them. A test files artifacts, stores pins
 * in the task's row, calls Prepare or Restore, and then looks at the returned value and at what
 * lies on disk. Pinned artifacts belong to other tasks inserted on the spot, while the restore
 * tests file under the fixture's own task. The last test plants symbolic links and checks that
 * nothing outside the folder is changed.
 */
#include "artifacts/folders/inputs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifacts/store/testing.h"
#include "base/path.h"
#include "os/fs.h"
#include "support/matchers.h"

namespace qv::artifacts::folders {
namespace {

using test::FailsWith;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class InputsTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  // Overwrites the whole column, so a second Pin in a test drops the pins of the first. It takes
  // any JSON value, which lets the tests store null, a bare object or an entry without an id.
  void Pin(const json::Value& pins) const {
    db_.Exec("UPDATE tasks SET input_artifacts = $2 WHERE id = $1", task_, pins);
  }
  Result<std::vector<std::string>> Prepare() const {
    return ResolveArtifactInputs(ctx_, db_.Pool(), store_, task_, folder_.Path());
  }
  int64_t Restore() const { return RestoreArtifactHeads(ctx_, db_.Pool(), store_, task_, folder_.Path()); }

  // The base classes are constructed before this member, so db_ is ready when the insert runs.
  const int64_t task_ = db_.InsertTask();
  test::TempDir folder_;
};

// Both artifacts are of kind plan and end in PLAN.md, so both copies would be named plan-PLAN.md.
// The first pin gets the plain name and the second has its artifact id put in: with id 2 it
// becomes plan-2-PLAN.md.
TEST_F(InputsTest, PinsAreCopiedReadOnlyUnderTheirKindAndName) {
  const int64_t plan = Save(db_.InsertTask(), "docs/PLAN.md", "# first plan", "plan").ArtifactID;
  const int64_t other = Save(db_.InsertTask(), "PLAN.md", "# second plan", "plan").ArtifactID;
  Pin(json::Array{json::Object{{"artifact_id", plan}}, json::Object{{"artifact_id", other}}});
  const std::vector<std::string> paths = test::Must(Prepare());
  EXPECT_THAT(paths, ElementsAre(folder_.Path("inputs/plan-PLAN.md"),
                                 folder_.Path(fmt::format("inputs/plan-{}-PLAN.md", other))));
  EXPECT_EQ(folder_.Read("inputs/plan-PLAN.md"), "# first plan");
  // The mask keeps the nine permission bits; 0444 lets everyone read and nobody write.
  EXPECT_EQ(test::Must(os::Permissions(paths[0])) & 0777, 0444u);

  // The next preparation replaces the read-only copies with the current bytes.
  Save(db_.Get<int64_t>("SELECT task_id FROM artifacts WHERE id = $1", plan), "docs/PLAN.md", "# revised",
       "plan");
  // The second pin is gone now, so the rebuild has to remove its copy as well as refresh the
  // first. Overwriting by name alone would leave the old file behind.
  Pin(json::Array{json::Object{{"artifact_id", plan}}});
  EXPECT_THAT(Prepare(), test::IsOkAnd(ElementsAre(folder_.Path("inputs/plan-PLAN.md"))));
  EXPECT_EQ(folder_.Read("inputs/plan-PLAN.md"), "# revised");
  EXPECT_FALSE(folder_.Exists(fmt::format("inputs/plan-{}-PLAN.md", other)));
}

// A null column and an empty list both mean no pins, and neither clears the folder.
TEST_F(InputsTest, ATaskWithoutPinsKeepsItsInputsFolder) {
  folder_.Write("inputs/old.md", "kept");
  for (const json::Value& pins : {json::Value(), json::Value(json::Array{})}) {
    Pin(pins);
    EXPECT_THAT(Prepare(), test::IsOkAnd(IsEmpty()));
  }
  EXPECT_TRUE(folder_.Exists("inputs/old.md"));
  // No task was inserted under this id, and that too gives an empty list, not an error.
  EXPECT_THAT(ResolveArtifactInputs(ctx_, db_.Pool(), store_, task_ + 99, folder_.Path()),
              test::IsOkAnd(IsEmpty()));
}

// Deleting the owning task leaves the pin naming an id that no longer resolves.
TEST_F(InputsTest, APinOfNoLiveArtifactFailsAndLeavesTheFolderAlone) {
  const int64_t doomed_task = db_.InsertTask();
  const int64_t gone = Save(doomed_task, "a.md", "a").ArtifactID;
  db_.Exec("DELETE FROM tasks WHERE id = $1", doomed_task);
  folder_.Write("inputs/old.md", "kept");
  Pin(json::Array{json::Object{{"artifact_id", gone}}});
  EXPECT_THAT(Prepare(), FailsWith(fmt::format("artifact input {}: not found", gone)));
  // An entry without artifact_id is reported as id 0 and fails like an unknown artifact.
  Pin(json::Array{json::Object{{"other", 1}}});
  EXPECT_THAT(Prepare(), FailsWith("artifact input 0: not found"));
  // The old file outlives both failed calls, which shows that the pins are checked before the
  // folder is emptied.
  EXPECT_TRUE(folder_.Exists("inputs/old.md"));
}

// The object has the shape of a single valid entry but no list around it. Only the start of the
// message is matched, so the detail after the last colon may vary.
TEST_F(InputsTest, PinsThatAreNotAListAreRefused) {
  Pin(json::Object{{"artifact_id", 1}});
  EXPECT_THAT(
      Prepare(),
      FailsWith(::testing::StartsWith("artifact inputs: input_artifacts is not a list of {artifact_id}: ")));
}

// The artifact's row stays and only its content is deleted, found by the hash of "x". The lookup
// therefore succeeds and the failure comes from the blob, with the pin's id still in the message.
TEST_F(InputsTest, AMissingBlobFailsThePreparation) {
  const int64_t id = Save(db_.InsertTask(), "x.md", "x").ArtifactID;
  ASSERT_OK(store_.Delete(store::SumHex("x")));
  Pin(json::Array{json::Object{{"artifact_id", id}}});
  EXPECT_THAT(Prepare(), FailsWith(::testing::StartsWith(fmt::format("artifact input {}: ", id))));
}

// Six artifacts are filed and two come back, report.md and sub/data.csv. The path of edited.md is
// taken, and the final message, the path under inputs and the harness's h.md are left out.
TEST_F(InputsTest, RestorePutsBackWhatIsMissingAndReplacesNothing) {
  Save(task_, "report.md", "filed report");
  Save(task_, "sub/data.csv", "a,b", "data");
  Save(task_, "edited.md", "filed");
  Save(task_, "final_message.md", "bye", "final_message");
  Save(task_, "inputs/plan-PLAN.md", "pinned");
  store::ArtifactRegistry registry(db_.Pool(), store_);
  ASSERT_OK(registry.Save(
      ctx_, {.TaskID = task_, .LogicalPath = "h.md", .Kind = "file", .Data = "h", .Author = "harness"}));
  folder_.Write("edited.md", "the agent's edit");
  EXPECT_EQ(Restore(), 2);
  EXPECT_EQ(folder_.Read("report.md"), "filed report");
  EXPECT_EQ(folder_.Read("sub/data.csv"), "a,b");
  EXPECT_NE(test::Must(os::Permissions(folder_.Path("report.md"))) & 0200, 0u);  // Writable again.
  EXPECT_EQ(folder_.Read("edited.md"), "the agent's edit");
  EXPECT_FALSE(folder_.Exists("final_message.md"));
  EXPECT_FALSE(folder_.Exists("inputs"));
  EXPECT_FALSE(folder_.Exists("h.md"));
  // The first call filled the free paths, so a repeated restore finds nothing to do.
  EXPECT_EQ(Restore(), 0);
}

// Adds nothing to the fixture; the separate suite name lets the link tests be filtered on their
// own.
class InputLinksUnixTest : public InputsTest {};

TEST_F(InputLinksUnixTest, LinksPlantedInTheFolderReachNothingOutside) {
  test::TempDir outside;
  // The mode 0600 differs from the 0444 of the copies, so a permission change that followed the
  // link would show.
  const std::string key = outside.Write("id_key", "private", 0600);
  outside.Mkdir("elsewhere");
  // A link in the inputs folder keeps its target's mode when the folder is emptied.
  folder_.Mkdir("inputs");
  ASSERT_OK(os::Symlink(key, folder_.Path("inputs/key")));
  const int64_t id = Save(db_.InsertTask(), "n.md", "n").ArtifactID;
  Pin(json::Array{json::Object{{"artifact_id", id}}});
  ASSERT_OK(Prepare());
  EXPECT_EQ(test::Must(os::Permissions(key)) & 0777, 0600u);
  EXPECT_EQ(outside.Read("id_key"), "private");

  // An inputs folder that is a link goes as a link.
  ASSERT_OK(os::RemoveAll(folder_.Path("inputs")));
  // The link's target exists and is empty, so a copy written through the link would appear there
  // as file-n.md.
  ASSERT_OK(os::Symlink(outside.Path("elsewhere"), folder_.Path("inputs")));
  ASSERT_OK(Prepare());
  EXPECT_TRUE(os::IsDir(outside.Path("elsewhere")));
  EXPECT_FALSE(os::Exists(outside.Path("elsewhere/file-n.md")));

  // A restore writes neither through a dangling link nor through a linked folder.
  Save(task_, "dangling.md", "d");
  Save(task_, "via/x.md", "x");
  // The target does not exist. A check that followed the link would take the path for free, and
  // the write would then create the file outside.
  ASSERT_OK(os::Symlink(outside.Path("created-by-restore"), folder_.Path("dangling.md")));
  ASSERT_OK(os::Symlink(outside.Path("elsewhere"), folder_.Path("via")));
  EXPECT_EQ(Restore(), 0);
  EXPECT_FALSE(os::Exists(outside.Path("created-by-restore")));
  EXPECT_FALSE(os::Exists(outside.Path("elsewhere/x.md")));
}

}  // namespace
}  // namespace qv::artifacts::folders
