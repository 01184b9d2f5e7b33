/*
 * Checks the row loaders against the fixture's database and vault: defaults for NULL, the resolved
 * and redacted token, and the choice of the session to continue. The last test needs no rows: it
 * extracts an inline image and follows its path through masking, redaction and restoring.
 */
#include "runner/core/rows.h"

#include <gmock/gmock.h>

#include "base/path.h"
#include "platform/anon/anon.h"
#include "runner/core/attachments.h"
#include "runner/core/paths.h"
#include "runner/testing.h"
#include "support/matchers.h"
#include "vault/redactor.h"

namespace qv::runner {
namespace {

using test::Must;

class RowsTest : public test::RunnerFixture {};

TEST_F(RowsTest, NullsReadAsDefaults) {
  // Explicit NULLs reach the COALESCE of the query, where a default of the column itself could
  // otherwise answer in its place.
  const int64_t repo_id =
      db_.InsertRepo({{"default_branch", nullptr}, {"max_retries", nullptr}, {"lint_cmd", "lint"}});
  const int64_t id = db_.InsertTask({{"repo_id", repo_id},
                                     {"git_flow", nullptr},
                                     {"mode", nullptr},
                                     {"max_cost_usd", 1.5},
                                     {"backup_vendor", "openai"},
                                     {"review_model", "opus"}});
  const TaskRow task = Must(LoadTask(ctx_, db_.Pool(), id));
  EXPECT_EQ(task.GitFlow, "branch");
  EXPECT_EQ(task.Mode, "autonomous");
  EXPECT_EQ(task.MaxTurns, std::nullopt);
  // 15 with one decimal place, the 1.5 inserted above.
  EXPECT_EQ(task.MaxCostUSD, Decimal(15, 1));
  EXPECT_EQ(task.BackupVendor, "openai");
  EXPECT_EQ(task.ReviewModel, "opus");

  const RepoRow repo = Must(LoadRepo(ctx_, db_.Pool(), task.RepoID.value()));
  EXPECT_EQ(repo.DefaultBranch, "main");
  EXPECT_EQ(repo.MaxRetries, 2);
  EXPECT_EQ(repo.LintCmd, "lint");
  EXPECT_THAT(LoadTask(ctx_, db_.Pool(), id + 1), test::FailsAs(db::kErrNoRows));
}

TEST_F(RowsTest, RepositoryTokenIsResolvedAndHidden) {
  vault_.Put("global/HOST", "from-the-vault");
  const auto token = [&](std::string_view stored) {
    return Must(LoadRepo(ctx_, db_.Pool(), db_.InsertRepo({{"gitea_token", stored}}))).GiteaToken;
  };
  EXPECT_EQ(token("vault:global/HOST"), "from-the-vault");
  // A token without the vault prefix is used as it stands, yet loading it registers it, so the
  // redactor replaces it by name.
  EXPECT_EQ(vault::Redact(token("stored-in-clear")).Text, "[GITEA_TOKEN:secret]");
}

TEST_F(RowsTest, ContinuationTakesTheLatestSessionAndClearsTheFlag) {
  const int64_t id = db_.InsertTask({{"is_continuation", true}});
  // The latest run has no session, so "new" is found only if the query skips NULL.
  for (const json::Value& session : json::Array{"old", "new", nullptr}) {
    db_.Insert("task_runs", {{"task_id", id}, {"session_id", session}});
  }
  EXPECT_EQ(TakeContinuation(ctx_, db_.Pool(), id), "new");
  EXPECT_EQ(db_.Count("tasks WHERE is_continuation"), 0);
}

TEST_F(RowsTest, AttachmentPathsSurviveMaskingAndRedaction) {
  vault_.Put("global/ODD", "x.attachments");
  const TaskRow task = ExtractImages(
      ctx_, {.TaskKey = "../x", .Acceptance = R"(<img src="data:image/png;base64,iVBORw0KGgo=">)"});
  ASSERT_EQ(task.Images.size(), 1u);
  // The key "../x" must not lead out to another folder: its images go where those of "x" go.
  EXPECT_EQ(path::Dir(task.Images[0]), AttachmentsFolder("x"));
  EXPECT_EQ(task.Files, task.Images);

  const std::string damaged =
      vault::Redact(anon::MaskPaths(task.Images[0] + " in " + config_.Root().Path())).Text;
  // Only the attachment path is restored. The bare root folder stays masked.
  EXPECT_EQ(RestoreAttachmentPaths(damaged, {task.Images, task.Files}), task.Images[0] + " in [Agent-Root]");
}

}  // namespace
}  // namespace qv::runner
