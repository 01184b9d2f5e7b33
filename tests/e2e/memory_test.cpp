#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/task_fixture.h"
#include "knowledge/embed/testing.h"

namespace qv::test {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

// A token of a shape that every write recognises, whether the vault knows it or not.
const std::string kToken = "ghp_" + std::string(36, 'Q');

// The embedding service, up before the worker that is told its address.
struct EmbeddingService {
  EmbeddingFake Service;
};

class MemoryUnixTest : public EmbeddingService, public TaskFixture {
 protected:
  explicit MemoryUnixTest(bool with_service = true)
      : TaskFixture(with_service ? config::Values{{"EMBEDDING_SIDECAR_URL", Service.URL()}}
                                 : config::Values{}) {}

  int64_t Remember(int64_t repo, std::string_view content) const {
    return db_.Insert("repo_memories", {{"repo_id", repo},
                                        {"content", content},
                                        {"memory_type", "gotcha"},
                                        {"embedding", json::Encode(WordVector(content))}});
  }
  json::Value MemoryReport(const FiledTask& task) const {
    return db_.Get<json::Value>(
        "SELECT payload->'manifest'->'retrieval'->'memory' FROM task_events "
        "WHERE task_id = $1 AND event_type = 'context_selection' ORDER BY id LIMIT 1",
        task.ID);
  }
  std::string Prompt() const { return agent_.Calls(kAttempt).at(0).Text(); }
};

class DisabledMemoryUnixTest : public MemoryUnixTest {
 protected:
  DisabledMemoryUnixTest() : MemoryUnixTest(/*with_service=*/false) {}
};

TEST_F(MemoryUnixTest, ARunRecallsMemoriesAndLeavesItsTranscriptAndExperience) {
  const int64_t repo = AddLocalRepo();
  Remember(repo, "Greeting files end with a newline");
  agent_.Once(kAttempt,
              Script().Write("greeting.txt", "hello\n").ClaudeSucceeds("Greeted, pushed with " + kToken));

  const FiledTask task =
      RunTask({{"repo_id", repo}, {"title", "Greet"}, {"description", "Write the greeting file"}});
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);

  EXPECT_THAT(Prompt(), HasSubstr("verify before relying on it] Greeting files end with a newline"));
  EXPECT_EQ(MemoryReport(task)["retrieval_mode"], "hybrid");

  const std::vector<std::string> transcript = db_.All<std::string>(
      "SELECT content FROM repo_memories WHERE task_id = $1 AND memory_type = 'transcript'", task.ID);
  ASSERT_FALSE(transcript.empty());
  EXPECT_THAT(transcript, Each(Not(HasSubstr(kToken))));
  EXPECT_THAT(transcript.front(), HasSubstr("Greeted, pushed with [REDACTED"));
  EXPECT_EQ(
      db_.Count("repo_memories WHERE task_id = $1 AND memory_type = 'transcript' AND embedding IS NOT NULL",
                task.ID),
      static_cast<int64_t>(transcript.size()));
  EXPECT_EQ(db_.Count("task_events WHERE task_id = $1 AND event_type = 'transcript_archived'", task.ID), 1);

  EXPECT_EQ(db_.Count("repo_memories WHERE task_id = $1 AND memory_type = 'experience' AND repo_id = $2",
                      task.ID, repo),
            1);
  EXPECT_THAT(Service.Texts(), Each(Not(HasSubstr(kToken))));
}

TEST_F(MemoryUnixTest, RecallFallsBackToTheLexicalLaneWhenTheServiceFails) {
  const int64_t repo = AddLocalRepo();
  Remember(repo, "GR-1: greet by writing the greeting file, then commit");
  Service.Fail(503);
  agent_.Once(kAttempt, Greets());

  const FiledTask task = RunTask({{"repo_id", repo},
                                  {"task_key", "GR-1"},
                                  {"title", "Greet"},
                                  {"description", "Write the greeting file"}});
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);

  EXPECT_THAT(Prompt(), HasSubstr("] GR-1: greet by writing the greeting file"));
  const json::Value report = MemoryReport(task);
  EXPECT_EQ(report["retrieval_mode"], "lexical");
  EXPECT_EQ(report["retrieval_status"], "partial");
  EXPECT_EQ(report["retrieval"]["embedding_status"], "unavailable");
  // The transcript is kept without vectors, and found by its words.
  EXPECT_GT(db_.Count("repo_memories WHERE task_id = $1 AND memory_type = 'transcript' AND embedding IS NULL",
                      task.ID),
            0);
}

TEST_F(DisabledMemoryUnixTest, RecallWithoutAServiceIsLexicalAndNotDegraded) {
  const int64_t repo = AddLocalRepo();
  Remember(repo, "GR-2: greet by writing the greeting file");
  agent_.Once(kAttempt, Greets());

  const FiledTask task = RunTask({{"repo_id", repo},
                                  {"task_key", "GR-2"},
                                  {"title", "Greet"},
                                  {"description", "Write the greeting file"}});
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);

  EXPECT_THAT(Prompt(), HasSubstr("] GR-2: greet by writing the greeting file"));
  const json::Value report = MemoryReport(task);
  EXPECT_EQ(report["retrieval_mode"], "lexical");
  EXPECT_EQ(report["retrieval_status"], "ok");
  EXPECT_EQ(report["retrieval"]["embedding_status"], "disabled");
  EXPECT_EQ(Service.Requests(), 0U);
}

}  // namespace
}  // namespace qv::test
