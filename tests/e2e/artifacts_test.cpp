#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/path.h"
#include "e2e/task_fixture.h"
#include "os/fs.h"
#include "support/eventually.h"
#include "support/worker.h"

namespace qv {
namespace {

using test::Eventually;
using test::FiledTask;
using test::Script;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Property;
using ::testing::UnorderedElementsAre;

void Enqueue(const test::Worker& worker, const FiledTask& task) {
  worker.DB().Exec(R"(INSERT INTO pgqueuer (priority, status, entrypoint, payload)
                      VALUES (0, 'queued', 'quorvantelisk-tasks', convert_to($1, 'UTF8')))",
                   json::Object{{"taskId", task.ID}});
}

json::Value SaveThroughRoute(const test::Worker& worker, std::string_view key, std::string_view path,
                             std::string_view data, int status = 200) {
  const test::ApiResponse answer = worker.Api().WithoutToken().Post(
      fmt::format("/internal/tasks/{}/artifacts/save", key),
      json::Encode(json::Object{{"path", path}, {"content_base64", Base64Encode(data)}}));
  EXPECT_EQ(answer.Status, status) << answer.Body;
  return status == 200 ? answer.JSON() : json::Value();
}

std::vector<std::string> FiledPaths(const test::Worker& worker, const FiledTask& task) {
  return worker.DB().All<std::string>(
      "SELECT logical_path FROM artifacts WHERE task_id = $1 AND deleted_at IS NULL ORDER BY 1", task.ID);
}

std::string Content(const test::Worker& worker, const FiledTask& task, std::string_view path) {
  const int64_t id = worker.DB().Get<int64_t>(
      "SELECT id FROM artifacts WHERE task_id = $1 AND logical_path = $2", task.ID, path);
  return worker.Api().Get(fmt::format("/internal/tasks/{}/artifacts/{}/content", task.Key, id)).Body;
}

// The purge job once it is idle: a run requested while one runs is absorbed by that run, as the scheduler's
// rule has it, and would find no row that was deleted after it began.
void AwaitIdlePurge(const test::Worker& worker) {
  ASSERT_TRUE(test::Eventually([&] {
    const json::Value jobs = worker.Api().Get("/internal/jobs").JSON();
    for (const json::Value& job : jobs.Items()) {
      if (job["name"].String() == "artifact_purge") return !job["is_running"].Bool();
    }
    return false;
  }));
}

class ArtifactsUnixTest : public ::testing::Test {
 protected:
  std::string ResultFolder(std::string_view key) const { return work_.Path(key); }
  std::string BlobOf(std::string_view data) const {
    const std::string hash = crypto::Sha256Hex(data);
    return blobs_.Path(fmt::format("sha256/{}/{}", hash.substr(0, 2), hash.substr(2)));
  }

  test::TempDir blobs_;
  test::TempDir work_;
  test::TempDir outside_;
  test::Worker worker_{{.Settings = {{"ARTIFACT_DIR", blobs_.Path()}, {"SKILL_WORK_DIR", work_.Path()}}}};
  const test::Database& db_ = worker_.DB();
};

TEST_F(ArtifactsUnixTest, ALightTaskReadsItsPinnedInputsAndItsResultFolderIsFiled) {
  // The plan that the light task builds on, filed through the save route, which also files the source task's
  // result folder and nothing that leads out of it.
  const FiledTask source{db_.InsertTask({{"task_key", "SRC-1"}, {"status", "test"}}), "SRC-1"};
  const std::string secret = outside_.Write("secret.txt", "outside the folder");
  ASSERT_OK(os::MkdirAll(ResultFolder("SRC-1")));
  ASSERT_OK(os::WriteFile(path::Join(ResultFolder("SRC-1"), "RESULT.md"), "# source result"));
  ASSERT_OK(
      os::WriteFile(path::Join(ResultFolder("SRC-1"), "id_rsa"), "-----BEGIN OPENSSH PRIVATE KEY-----"));
  ASSERT_OK(os::Symlink(secret, path::Join(ResultFolder("SRC-1"), "leak.txt")));
  const json::Value saved = SaveThroughRoute(worker_, "SRC-1", "docs/PLAN.md", "# the plan");
  SaveThroughRoute(worker_, "SRC-1", "../escape.md", "x", 400);
  SaveThroughRoute(worker_, "SRC-1", "keys/server.pem", "x", 400);
  EXPECT_THAT(FiledPaths(worker_, source), UnorderedElementsAre("RESULT.md", "docs/PLAN.md"));

  worker_.Agent().Always(Script()
                             .Run({"cp", "inputs/file-PLAN.md", "seen.md"})
                             .Run({"ln", "-s", secret, "planted.txt"})
                             .Run({"ln", "-s", outside_.Path(), "planted-dir"})
                             .Write(".env", "TOKEN=hidden")
                             .Write("id_ed25519", "key")
                             .ClaudeSucceeds("Read the plan."));
  const FiledTask task{
      db_.InsertTask({{"task_key", "LT-1"},
                      {"status", "queued"},
                      {"input_artifacts", json::Array{json::Object{{"artifact_id", saved["artifact_id"]}}}}}),
      "LT-1"};
  Enqueue(worker_, task);
  worker_.AwaitStatus(task, "test");

  const std::string input = path::Join(ResultFolder("LT-1"), "inputs", "file-PLAN.md");
  EXPECT_THAT(worker_.Agent().Calls(),
              Contains(Property(
                  &test::AgentCall::Text,
                  HasSubstr("## Pinned inputs (read-only)\nThe approved artifacts this task builds on:\n- " +
                            input))));
  EXPECT_EQ(test::Must(os::Permissions(input)) & 0777, 0444u);
  EXPECT_THAT(FiledPaths(worker_, task), UnorderedElementsAre("RESULT.md", "seen.md"));
  EXPECT_EQ(Content(worker_, task, "seen.md"), "# the plan");
  EXPECT_EQ(Content(worker_, task, "RESULT.md"), "Read the plan.");
  EXPECT_EQ(outside_.Read("secret.txt"), "outside the folder");
  EXPECT_EQ(db_.Count("artifacts WHERE sha256 = $1", crypto::Sha256Hex("outside the folder")), 0);
}

TEST_F(ArtifactsUnixTest, ASharedBlobLeavesWithTheLastTaskThroughThePurgeJob) {
  const FiledTask first{db_.InsertTask({{"task_key", "A-1"}}), "A-1"};
  const FiledTask second{db_.InsertTask({{"task_key", "B-1"}}), "B-1"};
  SaveThroughRoute(worker_, "A-1", "report.md", "shared bytes");
  SaveThroughRoute(worker_, "B-1", "copy.md", "shared bytes");
  const std::string orphan = BlobOf("no row names me");
  ASSERT_OK(os::MkdirAll(path::Dir(orphan)));
  ASSERT_OK(os::WriteFile(orphan, "no row names me"));
  const std::string temporary = path::Join(path::Dir(orphan), ".put-4711");
  ASSERT_OK(os::WriteFile(temporary, "half a write"));

  const auto purge = [&](int64_t purged_before) {
    worker_.RunJob("artifact_purge");
    ASSERT_TRUE(
        Eventually([&] { return db_.Count("artifacts WHERE purged_at IS NOT NULL") > purged_before; }));
  };
  db_.Exec("DELETE FROM tasks WHERE id = $1", first.ID);
  purge(0);
  ASSERT_TRUE(Eventually([&] { return !os::Exists(orphan); }));
  EXPECT_TRUE(os::Exists(BlobOf("shared bytes")));
  EXPECT_TRUE(os::Exists(temporary));
  EXPECT_EQ(Content(worker_, second, "copy.md"), "shared bytes");

  db_.Exec("DELETE FROM tasks WHERE id = $1", second.ID);
  purge(1);
  EXPECT_TRUE(Eventually([&] { return !os::Exists(BlobOf("shared bytes")); }));
  EXPECT_TRUE(os::Exists(temporary));
}

TEST_F(ArtifactsUnixTest, SavesRacingThePurgeJobNeverLoseALiveBlob) {
  for (int round = 0; round < 10; ++round) {
    const std::string data = fmt::format("racing bytes {}", round);
    const std::string doomed = fmt::format("D-{}", round);
    const std::string saver = fmt::format("S-{}", round);
    const int64_t doomed_id = db_.InsertTask({{"task_key", doomed}});
    const FiledTask kept{db_.InsertTask({{"task_key", saver}}), saver};
    SaveThroughRoute(worker_, doomed, "x.md", data);
    db_.Exec("DELETE FROM tasks WHERE id = $1", doomed_id);
    AwaitIdlePurge(worker_);
    std::thread purge([&] { worker_.Api().Post("/internal/jobs/run", R"({"name":"artifact_purge"})"); });
    SaveThroughRoute(worker_, saver, "y.md", data);
    purge.join();
    ASSERT_TRUE(Eventually(
        [&] { return db_.Count("artifacts WHERE deleted_at IS NOT NULL AND purged_at IS NULL") == 0; }));
    EXPECT_TRUE(os::Exists(BlobOf(data))) << round;
    EXPECT_EQ(Content(worker_, kept, "y.md"), data);
  }
}

using CodingArtifactsUnixTest = test::TaskFixture;

TEST_F(CodingArtifactsUnixTest, ACodingTaskFilesItsFinalMessage) {
  agent_.Once(kAttempt, Greets());
  const FiledTask task = RunTask({{"repo_id", AddHostedRepo()}});
  ASSERT_EQ(worker_.StatusOf(task), "test");
  const json::Value list = worker_.Api().Get(fmt::format("/internal/tasks/{}/artifacts", task.Key)).JSON();
  ASSERT_EQ(list["artifacts"].Items().size(), 1u);
  EXPECT_EQ(list["artifacts"][0]["logical_path"], "final_message.md");
  EXPECT_EQ(list["artifacts"][0]["kind"], "final_message");
  EXPECT_EQ(Content(worker_, task, "final_message.md"), "Greeted.");
  EXPECT_EQ(db_.Count("artifacts WHERE run_id = (SELECT max(id) FROM task_runs WHERE task_id = $1)", task.ID),
            1);
}

}  // namespace
}  // namespace qv
