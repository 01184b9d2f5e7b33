/*
 * Tests Save against a real database and blob folder, reading back the row and looking for the
 * file by the hash of its bytes. Most tests save once or twice and compare what was answered with
 * what is stored. They cover repeated and replaced content, masking, sharing between tasks,
 * defaults, and the refusals and failures that must leave nothing behind. Secrets are set for one
 * test's scope only.
 */
#include "artifacts/store/registry.h"

#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "artifacts/store/testing.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::artifacts::store {
namespace {

using test::FailsWith;
using Row = std::tuple<std::string, std::string, std::string, bool, int64_t, std::string, std::string>;

class RegistryTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  // The order of the columns matters to the tests that pick one out: 2 is the title, 4 the size
  // and 5 the content type.
  Row Read(int64_t id) const {
    return db_.Get<Row>(
        R"(SELECT logical_path, kind, title, "primary", size, content_type, author FROM artifacts WHERE id = $1)",
        id);
  }
  Time UpdatedAt(int64_t id) const {
    return db_.Get<Time>("SELECT updated_at FROM artifacts WHERE id = $1", id);
  }

  // Holds references to the fixture's pool and store, which are members of a base class and so are
  // built before it and outlive it.
  ArtifactRegistry registry_{db_.Pool(), store_};
  const int64_t task_ = db_.InsertTask();
};

TEST_F(RegistryTest, SameBytesUnderTheSamePathChangeNothing) {
  const ArtifactSaved first = test::Must(registry_.Save(
      ctx_,
      {.TaskID = task_, .LogicalPath = "docs\\PLAN.md", .Kind = "plan", .Title = "Plan", .Data = "# plan"}));
  EXPECT_TRUE(first.Created);
  const Time stamped = UpdatedAt(first.ArtifactID);
  // Everything but the bytes and the path differs here, and none of it may reach the row.
  const ArtifactSaved again = test::Must(registry_.Save(ctx_, {.TaskID = task_,
                                                               .LogicalPath = "docs/PLAN.md",
                                                               .Kind = "file",
                                                               .Title = "Other",
                                                               .Primary = true,
                                                               .Data = "# plan",
                                                               .Author = "operator"}));
  EXPECT_EQ(again.ArtifactID, first.ArtifactID);
  EXPECT_FALSE(again.Created);
  // The row still holds the first save's values; 6 is the length of "# plan", and the author is
  // the default.
  EXPECT_EQ(Read(first.ArtifactID),
            Row("docs/PLAN.md", "plan", "Plan", false, 6, "text/markdown; charset=utf-8", "agent"));
  // The timestamp shows that the row wasn't written again with equal values.
  EXPECT_EQ(UpdatedAt(first.ArtifactID), stamped);
}

TEST_F(RegistryTest, TitleAndTextAreStoredWithoutTheVaultsValues) {
  const qv::test::ScopedSecrets secrets(
      {{"global/DEPLOY_TOKEN", "deploy-value-0451"}, {"global/MOTTO", "always-ship-friday"}});
  const std::string sent = "deployed with deploy-value-0451; motto always-ship-friday\n";
  // Each value gives way to its name in brackets, so the stored text differs in length from what
  // was sent.
  const std::string kept = "deployed with [global/DEPLOY_TOKEN]; motto [global/MOTTO]\n";
  const ArtifactSaved saved = test::Must(registry_.Save(ctx_, {.TaskID = task_,
                                                               .LogicalPath = "notes.md",
                                                               .Kind = "file",
                                                               .Title = "Deployed with deploy-value-0451",
                                                               .Data = sent}));
  EXPECT_EQ(std::get<2>(Read(saved.ArtifactID)), "Deployed with [global/DEPLOY_TOKEN]");
  // Size and hash must both be those of the masked text, or the row would not match its blob.
  EXPECT_EQ(std::get<4>(Read(saved.ArtifactID)), std::ssize(kept));
  EXPECT_EQ(db_.Get<std::string>("SELECT sha256 FROM artifacts WHERE id = $1", saved.ArtifactID),
            SumHex(kept));
  EXPECT_TRUE(HasBlob(kept));
  EXPECT_FALSE(HasBlob(sent));
  // The unmasked text is sent again. Masking comes before hashing, so it yields the hash already
  // in the row and counts as unchanged.
  EXPECT_FALSE(
      test::Must(
          registry_.Save(ctx_, {.TaskID = task_, .LogicalPath = "notes.md", .Kind = "file", .Data = sent}))
          .Created);

  // Bytes that are not text would be broken by a replacement, so they are kept as they are.
  const std::string binary = std::string("\x89PNG\0deploy-value-0451", 22);
  Save(task_, "shot.png", binary);
  EXPECT_TRUE(HasBlob(binary));
}

TEST_F(RegistryTest, NewBytesReplaceTheRowInPlaceAndTheBlobThatNoOneElseUses) {
  const int64_t other = db_.InsertTask();
  const int64_t id = Save(task_, "out.txt", "v1").ArtifactID;
  Save(task_, "keep.txt", "shared");
  Save(other, "keep.txt", "shared");
  // Saved directly rather than through the fixture's helper, which can't set a title.
  const ArtifactSaved second = test::Must(registry_.Save(
      ctx_,
      {.TaskID = task_, .LogicalPath = "out.txt", .Kind = "log", .Title = "Out", .Data = "v2", .RunID = 0}));
  EXPECT_EQ(second.ArtifactID, id);
  // Created is true for replaced bytes as well, not just for a new row; the equal id shows that
  // the row was kept.
  EXPECT_TRUE(second.Created);
  EXPECT_EQ(Read(id), Row("out.txt", "log", "Out", false, 2, "text/plain; charset=utf-8", "agent"));
  // No purge has run: Save itself removes the blob it replaced.
  EXPECT_FALSE(HasBlob("v1"));
  EXPECT_TRUE(HasBlob("v2"));

  Save(task_, "keep.txt", "mine now");
  // The other task's row still names this blob, so the same removal has to spare it.
  EXPECT_TRUE(HasBlob("shared"));
  EXPECT_EQ(db_.Count("artifacts WHERE sha256 = $1", SumHex("shared")), 1);
}

TEST_F(RegistryTest, EqualBytesOfTwoTasksShareOneBlob) {
  Save(task_, "a.bin", "same bytes");
  Save(db_.InsertTask(), "b.bin", "same bytes");
  // Two rows but one file, since the file is named by the hash of its content alone.
  EXPECT_EQ(db_.Count("artifacts WHERE sha256 = $1", SumHex("same bytes")), 2);
  EXPECT_TRUE(HasBlob("same bytes"));
}

TEST_F(RegistryTest, RecordsTheRunAndTheSniffedTypeOfEmptyContent) {
  // Inserts a run first, so that the artifact names one that exists.
  const int64_t run = db_.Insert("task_runs", {{"task_id", task_}, {"attempt", 1}, {"status", "running"}});
  // Data is left out, so the content is empty: it is still stored, with size 0, and its type comes
  // from sniffing.
  const ArtifactSaved saved = test::Must(registry_.Save(ctx_, {.TaskID = task_,
                                                               .RepoID = 7,
                                                               .LogicalPath = "empty",
                                                               .Kind = "file",
                                                               .RunID = run,
                                                               .Vendor = "openai",
                                                               .Model = "m1"}));
  using Recorded = std::tuple<int64_t, int64_t, int64_t, std::string, std::string>;
  const auto recorded = db_.Get<Recorded>(
      "SELECT repo_id, run_id, size, vendor, model FROM artifacts WHERE id = $1", saved.ArtifactID);
  EXPECT_EQ(recorded, Recorded(7, run, 0, "openai", "m1"));
  EXPECT_EQ(std::get<5>(Read(saved.ArtifactID)), "text/plain; charset=utf-8");
}

TEST_F(RegistryTest, RefusesBadPathsKindsAndAuthorsBeforeWritingAnything) {
  // The first path climbs out of its root, and the next two have nothing left once cleaned. An
  // empty kind is refused, whereas an empty author would get the default.
  const struct {
    ArtifactWrite Write;
    std::string Error;
  } cases[] = {
      {{.LogicalPath = "a/../../x", .Kind = "file"}, "artifact: bad logical path \"a/../../x\""},
      {{.LogicalPath = "  ", .Kind = "file"}, "artifact: bad logical path \"  \""},
      {{.LogicalPath = "/", .Kind = "file"}, "artifact: bad logical path \"/\""},
      {{.LogicalPath = "x", .Kind = ""}, "artifact: unknown kind \"\""},
      {{.LogicalPath = "x", .Kind = "image"}, "artifact: unknown kind \"image\""},
      {{.LogicalPath = "x", .Kind = "file", .Author = "root"}, "artifact: unknown author \"root\""},
  };
  // Copied, because the table is const and each case still needs its task and data.
  for (auto c : cases) {
    c.Write.TaskID = task_;
    c.Write.Data = "payload";
    EXPECT_THAT(registry_.Save(ctx_, c.Write), FailsWith(c.Error));
  }
  // Checked once after all the cases, so a row or blob left by any of them would show.
  EXPECT_EQ(db_.Count("artifacts"), 0);
  EXPECT_FALSE(HasBlob("payload"));
}

TEST_F(RegistryTest, AStoreFailureLeavesNoRow) {
  FSBlobStore unset{""};
  ArtifactRegistry registry(db_.Pool(), unset);
  // The store fails inside the transaction, before the insert, and its error reaches the caller
  // unchanged.
  EXPECT_THAT(registry.Save(ctx_, {.TaskID = task_, .LogicalPath = "x", .Kind = "file", .Data = "x"}),
              FailsWith("artifact store: ARTIFACT_DIR is not configured"));
  EXPECT_EQ(db_.Count("artifacts"), 0);
}

}  // namespace
}  // namespace qv::artifacts::store
