/*
 * Checks what a memory looks like once it has been written: its normalised kind, reset provenance,
 * redacted text and embedding. Writes go through the validated path, the runner's wrapper or the
 * bare insert, and the stored row is then read back from the database. Vault secrets exist for
 * each test, and the embedding fake records the texts it was sent, so a leak shows in either
 * place. The last test runs the backfill over rows that were stored unredacted.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "knowledge/memory/kb.h"
#include "knowledge/memory/testing.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::memory {
namespace {

using test::FailsWith;
using ::testing::HasSubstr;

class StoreTest : public test::MemoryFixture {
 protected:
  // Reads the row as one JSON value so that a test can compare any column. The vector is reduced
  // to whether there is one.
  json::Value Row(int64_t id) {
    return db_.Get<json::Value>(
        "SELECT jsonb_build_object('content', content, 'memory_type', memory_type, 'metadata', metadata, "
        "'topic', topic, 'embedded', embedding IS NOT NULL, 'task_id', task_id) FROM repo_memories WHERE id "
        "= $1",
        id);
  }
  std::vector<json::Value> Redactions() {
    return db_.All<json::Value>(
        "SELECT payload FROM task_events WHERE event_type = 'memory_redacted' ORDER BY id");
  }

  // The first value looks like a credential and the second like ordinary words, so redaction has
  // to go by the vault's contents and not by the look of a text.
  test::ScopedSecrets secrets_{{"global/GITHUB_TOKEN", "ghx-credential-9f8e7d6c"},
                               {"global/MOTTO", "always-ship-friday"}};
};

// Admission and verification are overwritten whatever the writer sent, while scope and source kind
// are kept as given. The kind loses its blanks and capitals.
TEST_F(StoreTest, NormalisesTheKindAndResetsWhatTheWriterClaims) {
  const int64_t task = db_.InsertTask({{"repo_id", repo_}});
  const int64_t id = test::Must(kb_.StoreMemoryWith(ctx_, {.Content = "Migrations run before the deploy",
                                                           .Kind = " Decision ",
                                                           .TaskID = task,
                                                           .Metadata = {{"choice", "migrate first"}},
                                                           .Topic = "deploy",
                                                           .Provenance = {.Admission = "review_required",
                                                                          .Scope = "task",
                                                                          .SourceKind = "operator_asserted",
                                                                          .Verification = "verified"}}));

  const json::Value row = Row(id);
  EXPECT_EQ(row["memory_type"], "decision");
  EXPECT_EQ(row["topic"], "deploy");
  EXPECT_EQ(row["task_id"], task);
  EXPECT_EQ(row["embedded"], true);
  EXPECT_EQ(row["metadata"], json::Parse(R"({"choice":"migrate first","provenance":{"admission":"established",
      "revision_check":"not_checked","scope":"task","source_kind":"operator_asserted","verification":"unverified"}})")
                                 .value());
  EXPECT_EQ(Row(Store("plain"))["memory_type"], "note");
  // Transcripts are refused on this path; the archive writes them through InsertMemory instead.
  EXPECT_THAT(kb_.StoreMemoryWith(ctx_, {.Content = "x", .Kind = "transcript"}),
              FailsWith("invalid write: invalid memory kind"));
  // Content is checked before the kind, and whitespace alone counts as empty.
  EXPECT_THAT(kb_.StoreMemoryWith(ctx_, {.Content = "  \n"}),
              FailsWith("invalid write: content is required"));
}

// Three redactions are expected: two in the content and one nested inside an array and an object
// of the metadata. The number beside it keeps its type, and the topic of 200 characters is cut to
// 120.
TEST_F(StoreTest, RedactsEveryVaultValueBeforeItIsStoredOrEmbedded) {
  const int64_t task = db_.InsertTask({{"repo_id", repo_}});
  const int64_t id = test::Must(kb_.StoreMemoryWith(
      ctx_,
      {.Content = "push with ghx-credential-9f8e7d6c; motto always-ship-friday",
       .TaskID = task,
       .Metadata = {{"steps", json::Array{"one", json::Object{{"k", "ghx-credential-9f8e7d6c"}}}}, {"n", 3}},
       .Topic = std::string(200, 't')}));

  const json::Value row = Row(id);
  EXPECT_EQ(row["content"], "push with [global/GITHUB_TOKEN]; motto [global/MOTTO]");
  EXPECT_EQ(row["metadata"]["steps"], json::Parse(R"(["one",{"k":"[global/GITHUB_TOKEN]"}])").value());
  EXPECT_EQ(row["metadata"]["n"], 3);
  EXPECT_EQ(row["topic"], std::string(120, 't'));
  // The stored row alone would not prove this: the text sent for embedding leaves the process
  // separately and must be redacted too.
  for (const std::string& text : service_.Texts()) {
    EXPECT_THAT(text, Not(HasSubstr("ghx-credential")));
    EXPECT_THAT(text, Not(HasSubstr("always-ship-friday")));
  }
  EXPECT_EQ(
      Redactions(),
      std::vector{json::Parse(fmt::format(R"({{"repo_id":{},"lane":"note","count":3}})", repo_)).value()});
}

// Both secrets must go from the same text, the one hidden from agents and the one that is not.
TEST_F(StoreTest, RedactsASecretHiddenFromAgentsWhateverItsName) {
  secrets_.AddHidden("global/RELEASE_NAME", "hidden-release-4242");
  EXPECT_EQ(Row(Store("ship hidden-release-4242; motto always-ship-friday"))["content"],
            "ship [global/RELEASE_NAME]; motto [global/MOTTO]");
}

// The runner gets 0 instead of an error, so the log line is the only trace of why nothing was
// stored.
TEST_F(StoreTest, TheRunnersWriteIsInferredAndAFailureGivesNothing) {
  const int64_t id = kb_.StoreMemory(ctx_, 0, "the suite needs a cluster", "experience",
                                     {{"task_key", "AB-1"}}, std::nullopt);
  EXPECT_EQ(Row(id)["metadata"]["provenance"]["source_kind"], "inferred");
  EXPECT_EQ(kb_.StoreMemory(ctx_, 0, "", "experience", {}, std::nullopt), 0);
  EXPECT_TRUE(log_.Contains("store_memory failed"));
}

// The vector is optional: losing the service costs the memory its place in the vector lane, not
// the memory itself.
TEST_F(StoreTest, StoresWithoutAVectorWhenTheServiceIsDown) {
  service_.Fail(503);
  EXPECT_EQ(Row(Store("still stored"))["embedded"], false);
}

TEST_F(StoreTest, AConflictingInsertReturnsNoID) {
  const int64_t task = db_.InsertTask({{"repo_id", repo_}});
  // Embedded without an Embedding stores the row with no vector and skips the service. The
  // metadata claims one hit, so the second insert can show that a conflict reports none.
  const MemoryInsert chunk{.TaskID = task,
                           .Kind = "transcript",
                           .Content = {"chunk", 0},
                           .Metadata = {{{"chunk_id", "c1"}}, 1},
                           .Embedded = true};
  EXPECT_NE(test::Must(kb_.InsertMemory(ctx_, chunk)).ID, 0);
  const Inserted again = test::Must(kb_.InsertMemory(ctx_, chunk));
  EXPECT_EQ(again.ID, 0);
  EXPECT_EQ(again.Hits, 0);
}

// The rows are written straight into the table, because StoreMemoryWith would have redacted them.
// In all there are 440 + 3 + 7 = 450, with the three to be changed far from the start and others
// after them, so the backfill must carry on past its first rows and past its changes.
TEST_F(StoreTest, BackfillRedactsStoredRowsPageByPage) {
  for (int i = 0; i < 440; ++i) InsertMemory(fmt::format("note {}", i));
  const int64_t in_content = InsertMemory("leaked ghx-credential-9f8e7d6c here");
  const int64_t in_metadata =
      InsertMemory("clean text", {{"metadata", json::Object{{"k", "ghx-credential-9f8e7d6c"}}}});
  const int64_t plain_name = InsertMemory("motto always-ship-friday");
  for (int i = 0; i < 7; ++i) InsertMemory(fmt::format("tail {}", i));
  // With the service down, a row whose content changes cannot get a new vector, so its old one
  // must be cleared rather than kept.
  service_.Fail(503);

  const BackfillCounts counts =
      test::Must(RedactStoredMemories(ctx_, db_.Pool(), kb_.Embed.get(), log_.Logger(), repo_));
  EXPECT_EQ(counts.Scanned, 450);
  EXPECT_EQ(counts.Changed, 3);
  EXPECT_EQ(Row(in_content)["content"], "leaked [global/GITHUB_TOKEN] here");
  EXPECT_EQ(Row(in_content)["embedded"], false);  // The old vector was of the secret.
  EXPECT_EQ(Row(in_metadata)["metadata"]["k"], "[global/GITHUB_TOKEN]");
  // Only the metadata changed here, so the vector still matches the content and stays.
  EXPECT_EQ(Row(in_metadata)["embedded"], true);
  EXPECT_EQ(Row(plain_name)["content"], "motto [global/MOTTO]");
  EXPECT_EQ(Redactions().back()["lane"], "backfill");
  EXPECT_EQ(Redactions().back()["count"], 3);

  // A second pass finds nothing to change, because placeholders are not redacted again. It also
  // runs without an embedder and without a repository.
  EXPECT_EQ(test::Must(RedactStoredMemories(ctx_, db_.Pool(), nullptr, log_.Logger(), std::nullopt)).Changed,
            0);
}

}  // namespace
}  // namespace qv::memory
