/*
 * Runs the seams against a test database and a fake embedding service, and checks the results
 * mostly by querying the tables afterwards. The fixture creates one repository with one task and
 * points the configuration at the fake, which also counts the requests it gets. Together the tests
 * cover recall across repositories, stored notes, archived transcripts, failure lessons and the
 * digest.
 */
#include "knowledge/seams/seams.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "knowledge/embed/testing.h"
#include "runner/testing.h"

namespace qv::seams {
namespace {

using ::testing::ElementsAre;

class SeamsTest : public test::RunnerFixture {
 protected:
  // The body runs after the members are built, so service_ already has its URL. KBFor reads the
  // setting at each call and thus picks up the fake.
  SeamsTest() {
    config_.Edit([this](config::Settings& settings) { settings.EmbeddingSidecarURL = service_.URL(); });
  }

  // Inserts the row directly, with a vector computed here, so preparing a memory sends no request
  // to the fake service.
  int64_t Remember(int64_t repo, std::string_view content) const {
    return db_.Insert(
        "repo_memories",
        {{"repo_id", repo}, {"content", content}, {"embedding", json::Encode(test::WordVector(content))}});
  }

  test::EmbeddingFake service_;
  // Declared before task_, whose initialiser needs the repository's id; members are built in order
  // of declaration.
  int64_t repo_ = db_.InsertRepo();
  int64_t task_ = db_.InsertTask({{"repo_id", repo_}, {"task_key", "AB-1"}});
};

TEST_F(SeamsTest, ContextRecallsFromTheRepositoriesThatTheRunMayRead) {
  // Switched on because this test expects a memory of a second repository among the results.
  db_.SetSetting("memory_cross_repo_tunnels", true);
  const int64_t other = db_.InsertRepo();
  const int64_t unreadable = db_.InsertRepo();
  Remember(repo_, "own note on the release checklist");
  Remember(other, "other note on the release checklist");
  Remember(unreadable, "hidden note on the release checklist");

  // The third repository holds an equally matching note but is missing from this list, so its note
  // must not appear.
  const std::vector<int64_t> readable = {repo_, other};
  const runner::Candidates found =
      MemoryContext().ContextCandidates(ctx_, runner_, repo_, readable, "AB-1 release checklist\n", 2);
  std::vector<int64_t> repos;
  for (const contextselect::Item& item : found.Items) repos.push_back(item.RepoID);
  // The order matters here: the run's own repository comes first, then the other readable one.
  EXPECT_THAT(repos, ElementsAre(repo_, other));
  // Hybrid is reported only if both the vector and the lexical lane worked, so this also shows
  // that the query was embedded.
  EXPECT_EQ(found.Retrieval["memory"]["retrieval_mode"], "hybrid");
  EXPECT_GT(service_.Requests(), 0U);
}

TEST_F(SeamsTest, RememberKeepsTheRunsExperience) {
  MemoryRecaller().Remember(ctx_, runner_, repo_, task_,
                            {.Content = "Task AB-1: done",
                             .Kind = "experience",
                             .Topic = "build",
                             .Metadata = {{"task_key", "AB-1"}}});
  // The note sets no provenance, yet the stored row has to carry a source kind of inferred and an
  // embedding.
  EXPECT_EQ(db_.Count("repo_memories WHERE task_id = $1 AND memory_type = 'experience' AND topic = 'build' "
                      "AND metadata->'provenance'->>'source_kind' = 'inferred' AND embedding IS NOT NULL",
                      task_),
            1);
}

TEST_F(SeamsTest, TranscriptsAreArchivedUnlessTheOperatorTurnedThemOff) {
  db_.Insert("task_runs",
             {{"task_id", task_}, {"status", "success"}, {"claude_output", "what the agent said"}});
  // The off case runs first, while the table is still empty, so a count of 0 proves that nothing
  // was written. The request count shows that no text was embedded either.
  db_.SetSetting("memory_verbatim_transcripts", false);
  TranscriptArchive().ArchiveTranscript(ctx_, runner_, repo_, task_, "AB-1");
  EXPECT_EQ(db_.Count("repo_memories"), 0);
  EXPECT_EQ(service_.Requests(), 0U);

  db_.SetSetting("memory_verbatim_transcripts", true);
  TranscriptArchive().ArchiveTranscript(ctx_, runner_, repo_, task_, "AB-1");
  EXPECT_THAT(db_.All<std::string>("SELECT content FROM repo_memories WHERE memory_type = 'transcript'"),
              ElementsAre("what the agent said"));
}

TEST_F(SeamsTest, AFailedRunLeavesOneLessonAndTheDigestIsRebuilt) {
  const runner::FailureLesson lesson{.TaskKey = "AB-1",
                                     .Title = "Fix the login",
                                     .ErrorClass = "tests",
                                     .Attempts = 2,
                                     .ErrorText = "FAIL: TestLogin (0.42s)"};
  MemoryRecaller().RememberFailure(ctx_, runner_, repo_, task_, lesson);
  // The same lesson again must raise occurrences to 2 on the existing row instead of adding a
  // second one, while the event log still gets an entry for each call.
  MemoryRecaller().RememberFailure(ctx_, runner_, repo_, task_, lesson);
  EXPECT_EQ(db_.Count("repo_memories WHERE repo_id = $1 AND memory_type = 'gotcha' "
                      "AND (metadata->>'occurrences')::int = 2",
                      repo_),
            1);
  EXPECT_EQ(db_.Count("task_events WHERE event_type = 'failure_lesson_recorded'"), 2);

  // Gives the stored lesson a known topic, which the digest then lists under its active areas. The
  // forced call bypasses any cached digest.
  db_.Exec("UPDATE repo_memories SET topic = 'auth' WHERE repo_id = $1", repo_);
  EXPECT_THAT(MemoryRecaller().WakeDigest(ctx_, runner_, repo_, true),
              ::testing::HasSubstr("Active areas: auth."));
}

}  // namespace
}  // namespace qv::seams
