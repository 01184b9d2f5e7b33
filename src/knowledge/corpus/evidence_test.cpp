/*
 * Tests the window arithmetic on literal strings first, then the whole read path against a
 * database. The database test ingests one file, reads a chunk back and then provokes each failure
 * status in turn; altering the stored document comes last because the reads before it depend on
 * its content.
 */
#include "knowledge/corpus/evidence.h"

#include <string>

#include <gtest/gtest.h>

#include "knowledge/corpus/ingest.h"
#include "os/fs.h"
#include "support/database.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::corpus {
namespace {

// Sets only the offsets. BoundEvidence compares no hashes, and the empty symbol makes "parent"
// mean the whole document.
Evidence Span(std::string_view document, size_t start, size_t end) {
  return {.StartByte = static_cast<int64_t>(start),
          .EndByte = static_cast<int64_t>(end),
          .ParentStart = 0,
          .ParentEnd = static_cast<int64_t>(document.size())};
}

TEST(BoundEvidenceTest, WindowsWidenByLinesAndShrinkToTheBudget) {
  const std::string document = "one\ntwo\nthree\nfour\nfive\n";
  const size_t three = document.find("three");
  // "three" starts at byte 8, so the chunk covers bytes 9 to 11, the end exclusive.
  const Evidence chunk = Span(document, three + 1, three + 3);  // "hr"

  EXPECT_EQ(BoundEvidence(document, {}, chunk).Content, "hr");
  const EvidenceRead lines = BoundEvidence(document, {.Mode = "adjacent", .Adjacent = 0}, chunk);
  // Even with no lines above or below, "adjacent" completes the chunk's own line.
  EXPECT_EQ(lines.Content, "three\n");
  EXPECT_EQ(lines.ReturnedStartLine, 3);
  EXPECT_EQ(lines.ReturnedEndLine, 3);
  EXPECT_EQ(BoundEvidence(document, {.Mode = "adjacent", .Adjacent = 1}, chunk).Content,
            "two\nthree\nfour\n");
  EXPECT_EQ(BoundEvidence(document, {.Mode = "parent"}, chunk).Content, document)
      << "no symbol: the document";

  // Two tokens are six bytes, less than the lines above and the chunk: the window starts at the chunk.
  const EvidenceRead small =
      BoundEvidence(document, {.Mode = "adjacent", .Adjacent = 1, .MaxTokens = 2}, chunk);
  // The window asked for is bytes 4 to 19. Reaching the chunk's end from 4 takes 7 bytes, more
  // than the budget of 6, so the window becomes 9 to 15.
  EXPECT_EQ(small.Content, "hree\nf");
  EXPECT_TRUE(small.Truncated);
  EXPECT_EQ(small.TokenEstimate, 2);

  const std::string wide = "aaé";  // The budget of one token ends inside é.
  // The budget of 3 bytes stops at the second byte of é, and the cut moves back to 2.
  EXPECT_EQ(BoundEvidence(wide, {.MaxTokens = 1}, Span(wide, 0, 4)).Content, "aa");
}

class EvidenceTest : public ::testing::Test {
 protected:
  test::LogCapture log_;
  test::Database db_;
  test::TempDir root_;
  // Must stay declared after db_, because members are initialized in the order of declaration.
  const int64_t repo_ = db_.InsertRepo();
};

TEST_F(EvidenceTest, AHitReadsBackByteForByteAtItsRevisionOnly) {
  const std::string text = "# Title\n\nBody with é and more.\n";
  ASSERT_TRUE(os::WriteFile(root_.Path("README.md"), text));
  ASSERT_TRUE(Ingest(Context::Background(), {.Pool = &db_.Pool(), .Log = log_.Logger(), .RepoID = repo_},
                     root_.Path(), "doc", false)
                  .OK);
  // "# Title" and its line feed take 8 bytes, so this picks the second block, which starts with
  // the blank line. The operator ->> yields text, hence the quoted number.
  const auto [chunk_id, revision] = db_.Get<std::pair<std::string, std::string>>(
      "SELECT chunk_id, source_revision FROM corpus_evidence WHERE evidence->>'start_byte' = '8'");
  const Context ctx = Context::Background();

  const EvidenceAnswer read = ReadEvidence(ctx, db_.Pool(), repo_, chunk_id, revision, {});
  EXPECT_EQ(read.Status, 200);
  EXPECT_EQ(read.Read.Content, text.substr(8));
  EXPECT_EQ(read.Read.Evidence.ChunkID, chunk_id);

  // A failed read carries the record with every field empty but its status.
  const EvidenceAnswer stale = ReadEvidence(ctx, db_.Pool(), repo_, chunk_id, "sha256:other", {});
  EXPECT_EQ(stale.Status, 409);
  // Comparing the encoded records covers all encoded fields at once. Policy must be emptied here,
  // as it has a default.
  EXPECT_EQ(json::Encode(stale.Read),
            json::Encode(EvidenceRead{.Evidence = {.Policy = ""}, .Status = "revision_mismatch"}));
  const EvidenceAnswer missing = ReadEvidence(ctx, db_.Pool(), repo_, "sha256:none", revision, {});
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Read.Evidence.Policy, "");
  // The byte is added behind the chunk, so its offsets and its own hash still match. Only the hash
  // of the whole document gives the change away.
  db_.Exec("UPDATE corpus_documents SET content = content || 'x'");
  const EvidenceAnswer tampered = ReadEvidence(ctx, db_.Pool(), repo_, chunk_id, revision, {});
  EXPECT_EQ(tampered.Status, 503);
  EXPECT_EQ(tampered.Read.Status, "unavailable");
}

}  // namespace
}  // namespace qv::corpus
