/*
 * Checks how run output is cut into chunks and archived. The plain test pins sizes and borders in
 * characters, not bytes. The fixture tests insert runs for one task, archive them, and read back
 * the stored chunks, the events and the texts sent for embedding. Together they show that a
 * repeated call adds nothing, that no part of a secret survives a cut, and that a failing service
 * costs only the vectors.
 */
#include "knowledge/memory/transcript.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/utf8.h"
#include "knowledge/memory/testing.h"
#include "vault/testing.h"

namespace qv::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Counts characters, since a byte count would differ for the mixed text below.
std::vector<size_t> Sizes(const std::vector<std::string>& chunks) {
  std::vector<size_t> sizes;
  for (const std::string& chunk : chunks) sizes.push_back(utf8::Count(chunk));
  return sizes;
}

TEST(ChunkTextTest, CutsOverlappingChunksOfCharacters) {
  EXPECT_THAT(ChunkText(" \n\t "), IsEmpty());
  EXPECT_THAT(Sizes(ChunkText(std::string(1999, 'a'))), ElementsAre(1999));
  // One character too many makes a second chunk of 257: the 256 shared ones and the new one.
  EXPECT_THAT(Sizes(ChunkText(std::string(2001, 'a'))), ElementsAre(2000, 257));
  // The letters change exactly where the second and third chunks should begin, so a start that is
  // off by one before the border shows the wrong letter. The last chunk runs from 3488 to 5000,
  // which is 1512 characters.
  const std::vector<std::string> chunks =
      ChunkText(std::string(1744, 'a') + std::string(1744, 'b') + std::string(1512, 'c'));
  EXPECT_THAT(Sizes(chunks), ElementsAre(2000, 2000, 1512));  // From 0, 1744 and 3488.
  EXPECT_EQ(chunks[1].substr(0, 1), "b");
  EXPECT_EQ(chunks[2].substr(0, 1), "c");

  // These are 1 + 1 + 1998 + 1 = 2001 characters, with the invalid byte counted as one. The first
  // five bytes of the result are two for the letter and three for the replacement.
  const std::vector<std::string> mixed = ChunkText("é\xff" + std::string(1998, 'x') + "ü");
  EXPECT_THAT(Sizes(mixed), ElementsAre(2000, 257));
  EXPECT_EQ(mixed[0].substr(0, 5), "é\xEF\xBF\xBD");
}

class ArchiveTest : public test::MemoryFixture {
 protected:
  // Without a session the column is null, and the archived metadata must keep the key with a null
  // value.
  int64_t Run(std::string_view output, std::optional<std::string> session = std::nullopt) {
    return db_.Insert("task_runs", {{"task_id", task_},
                                    {"attempt", 1},
                                    {"status", "success"},
                                    {"claude_output", output},
                                    {"session_id", session ? json::Value(*session) : json::Value()}});
  }
  std::vector<json::Value> Chunks() {
    return db_.All<json::Value>(
        "SELECT jsonb_build_object('content', content, 'metadata', metadata, 'embedded', embedding IS NOT "
        "NULL) "
        "FROM repo_memories WHERE memory_type = 'transcript' ORDER BY id");
  }
  std::vector<json::Value> Events(std::string_view type) {
    return db_.All<json::Value>("SELECT payload FROM task_events WHERE event_type = $1 ORDER BY id", type);
  }

  int64_t task_ = db_.InsertTask({{"repo_id", repo_}, {"task_key", "AB-12"}});
};

TEST_F(ArchiveTest, StoresEachRunsChunksOnceWithTheirIdentity) {
  const int64_t run = Run(std::string(2001, 'a'));
  // A blank output gives no chunk but still counts as a run, hence 2 runs in the event below.
  Run("  \n ");

  EXPECT_EQ(kb_.ArchiveTranscript(ctx_, task_, "AB-12"), 2);
  const std::vector<json::Value> chunks = Chunks();
  ASSERT_EQ(chunks.size(), 2U);
  const json::Value& meta = chunks[0]["metadata"];
  EXPECT_EQ(meta["chunk_id"], crypto::Sha256Hex(fmt::format("{}:{}:0", task_, run)));
  EXPECT_EQ(meta["task_key"], "AB-12");
  EXPECT_EQ(meta["run_id"], run);
  EXPECT_EQ(meta["attempt"], 1);
  EXPECT_EQ(meta["run_status"], "success");
  EXPECT_TRUE(meta.Has("session_id") && meta["session_id"].IsNull());
  EXPECT_EQ(chunks[1]["metadata"]["chunk_idx"], 1);
  EXPECT_EQ(chunks[1]["metadata"]["n_chunks"], 2);
  EXPECT_EQ(chunks[0]["embedded"], true);
  EXPECT_EQ(service_.Requests(), 1U);  // One batch for the whole call.
  EXPECT_EQ(Events("transcript_archived"), std::vector{json::Parse(R"({"chunks":2,"runs":2})").value()});

  // Every id is already stored, so nothing is written and no second event appears.
  EXPECT_EQ(kb_.ArchiveTranscript(ctx_, task_, "AB-12"), 0);
  EXPECT_EQ(Events("transcript_archived").size(), 1U);

  Run("a later run", "session-7");
  EXPECT_EQ(kb_.ArchiveTranscript(ctx_, task_, "AB-12"), 1);
  EXPECT_EQ(Chunks().back()["metadata"]["session_id"], "session-7");
}

// The secret has 44 characters and starts at 1980. Cutting first would leave "tok-" and 16 of its
// z's at the end of the first chunk, which no longer match the vault's value.
TEST_F(ArchiveTest, RedactsTheWholeOutputBeforeCuttingIt) {
  const std::string secret = "tok-" + std::string(40, 'z');
  test::ScopedSecrets secrets({{"global/API_TOKEN", secret}});
  // The secret straddles the end of the first chunk and the start of the second.
  Run(std::string(1980, 'a') + secret + std::string(500, 'b'));

  EXPECT_EQ(kb_.ArchiveTranscript(ctx_, task_, "AB-12"), 2);
  for (const json::Value& chunk : Chunks()) {
    // Eight z's in a row are enough to reveal a surviving piece; looking for the whole secret
    // would miss a half.
    EXPECT_THAT(chunk["content"].String(), Not(HasSubstr("zzzzzzzz")));
  }
  EXPECT_THAT(Chunks()[0]["content"].String(), HasSubstr("[global/API_TOKEN"));
  for (const std::string& text : service_.Texts()) EXPECT_THAT(text, Not(HasSubstr("zzzzzzzz")));
  const std::vector<json::Value> redacted = Events("memory_redacted");
  ASSERT_EQ(redacted.size(), 1U);
  EXPECT_EQ(redacted[0]["lane"], "transcript");
  // The placeholder ends before 2000 and lies after 1744, so both chunks contain it, yet it is one
  // redaction.
  EXPECT_EQ(redacted[0]["count"], 1);
}

// The batch yields no vectors, and the chunk must still be stored and counted.
TEST_F(ArchiveTest, StoresWithoutVectorsWhenTheServiceIsDown) {
  Run("output of the agent");
  service_.Fail(503);
  EXPECT_EQ(kb_.ArchiveTranscript(ctx_, task_, "AB-12"), 1);
  EXPECT_EQ(Chunks()[0]["embedded"], false);
}

}  // namespace
}  // namespace qv::memory
