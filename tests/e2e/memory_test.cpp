#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/task_fixture.h"
#include "knowledge/embed/testing.h"
#include "support/eventually.h"

namespace qv::test {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

// A token of a shape that every write recognises, whether the vault knows it or not.
const std::string kMemoryToken = "ghp_" + std::string(36, 'Q');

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
  agent_.Once(
      kAttempt,
      Script().Write("greeting.txt", "hello\n").ClaudeSucceeds("Greeted, pushed with " + kMemoryToken));

  const FiledTask task =
      RunTask({{"repo_id", repo}, {"title", "Greet"}, {"description", "Write the greeting file"}});
  ASSERT_EQ(worker_.StatusOf(task), "test") << TaskLog(task);

  EXPECT_THAT(Prompt(), HasSubstr("verify before relying on it] Greeting files end with a newline"));
  EXPECT_EQ(MemoryReport(task)["retrieval_mode"], "hybrid");

  const std::vector<std::string> transcript = db_.All<std::string>(
      "SELECT content FROM repo_memories WHERE task_id = $1 AND memory_type = 'transcript'", task.ID);
  ASSERT_FALSE(transcript.empty());
  EXPECT_THAT(transcript, Each(Not(HasSubstr(kMemoryToken))));
  EXPECT_THAT(transcript.front(), HasSubstr("Greeted, pushed with [REDACTED"));
  EXPECT_EQ(
      db_.Count("repo_memories WHERE task_id = $1 AND memory_type = 'transcript' AND embedding IS NOT NULL",
                task.ID),
      static_cast<int64_t>(transcript.size()));
  EXPECT_EQ(db_.Count("task_events WHERE task_id = $1 AND event_type = 'transcript_archived'", task.ID), 1);

  EXPECT_EQ(db_.Count("repo_memories WHERE task_id = $1 AND memory_type = 'experience' AND repo_id = $2",
                      task.ID, repo),
            1);
  EXPECT_THAT(Service.Texts(), Each(Not(HasSubstr(kMemoryToken))));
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

TEST_F(MemoryUnixTest, AFailedTaskLeavesOneLessonThatTheSameFailureAgainCounts) {
  const int64_t repo = AddLocalRepo();
  agent_.Always(kAttempt, Script().ClaudeFails("FAIL: TestLogin at ./login_test.go:42 with " + kMemoryToken));
  for (int run = 0; run < 2; ++run) {
    const FiledTask task = RunTask({{"repo_id", repo}, {"title", "Fix the login"}});
    ASSERT_EQ(worker_.StatusOf(task), "failed") << TaskLog(task);
  }
  const std::vector<json::Value> lessons = db_.All<json::Value>(
      "SELECT jsonb_build_object('content', content, 'metadata', metadata) FROM repo_memories "
      "WHERE repo_id = $1 AND memory_type = 'gotcha'",
      repo);
  ASSERT_EQ(lessons.size(), 1U);
  EXPECT_EQ(lessons[0]["metadata"]["occurrences"], 2);
  EXPECT_EQ(lessons[0]["metadata"]["source"], "task_failure");
  EXPECT_THAT(lessons[0]["content"].String(), Not(HasSubstr(kMemoryToken)));
  EXPECT_THAT(Service.Texts(), Each(Not(HasSubstr(kMemoryToken))));
}

TEST_F(MemoryUnixTest, TheOperatorLintsAndTheArchiveJobSweeps) {
  const int64_t repo = AddLocalRepo();
  const std::string path = fmt::format("/internal/repos/{}/memory", repo);
  const int64_t kept = Remember(repo, "Run the tests with make check");
  const int64_t twin = Remember(repo, "run the tests with make check");
  const int64_t old = db_.Insert("repo_memories", {{"repo_id", repo},
                                                   {"content", "an unused note"},
                                                   {"memory_type", "note"},
                                                   {"created_at", "2020-01-01T00:00:00Z"}});
  EXPECT_EQ(worker_.Api().WithoutToken().Post(path + "/lint").Status, 401);
  const test::ApiResponse linted = worker_.Api().Post(path + "/lint");
  ASSERT_EQ(linted.Status, 200) << linted.Body;
  EXPECT_EQ(linted.JSON()["report"]["counts"]["duplicate"], 1);
  EXPECT_EQ(linted.JSON()["report"]["counts"]["stale"], 1);

  // A dismissed finding stays away from the next lint while it recurs.
  const json::Value findings = linted.JSON()["report"]["findings"];
  const auto stale =
      std::ranges::find_if(findings.Items(), [](const json::Value& f) { return f["kind"] == "stale"; });
  ASSERT_NE(stale, findings.Items().end()) << json::Encode(findings);
  const std::string fingerprint = (*stale)["fingerprint"].String();
  const std::string dismiss = json::Encode(json::Object{{"fingerprint", fingerprint}});
  ASSERT_EQ(worker_.Api().Post(path + "/lint/dismiss", dismiss).Status, 200);
  EXPECT_EQ(worker_.Api().Post(path + "/lint/dismiss", dismiss).Status, 404);
  const json::Value relinted = worker_.Api().Post(path + "/lint").JSON()["report"];
  EXPECT_EQ(relinted["counts"]["stale"], 0);
  EXPECT_EQ(relinted["dismissed"], json::Array{fingerprint});

  const test::ApiResponse merged =
      worker_.Api().Post(path + "/merge", fmt::format(R"({{"memory_ids":[{},{}]}})", kept, twin));
  ASSERT_EQ(merged.Status, 200) << merged.Body;
  EXPECT_EQ(worker_.Api().Get(path + "/lint").JSON()["report"]["counts"]["duplicate"], 0);
  const std::string invalidate = fmt::format("{}/{}/invalidate", path, kept);
  EXPECT_EQ(worker_.Api().WithoutToken().Post(invalidate).Status, 401);
  EXPECT_EQ(worker_.Api().Post(invalidate).Status, 200);
  EXPECT_EQ(worker_.Api().Post(invalidate).Status, 404);
  EXPECT_EQ(db_.Count("task_events WHERE event_type = 'memory_lint_action'"), 3);

  db_.SetSetting("memory_archive_days", 30);
  worker_.RunJob("memory_archive");
  EXPECT_TRUE(Eventually(
      [&] { return db_.Count("repo_memories WHERE id = $1 AND archived_at IS NOT NULL", old) == 1; }));
  EXPECT_THAT(
      worker_.Api().Get(fmt::format("/internal/repos/{}/wake-digest?force=true", repo)).JSON()["digest"],
      json::Value(""));
}

}  // namespace
}  // namespace qv::test
