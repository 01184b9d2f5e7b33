/*
 * Checks the error mapping on its own with a table of failures, and the authorization of
 * references through a small route served for the test. The rows in the database make one
 * repository a dependency of another and leave a third unrelated, so that each outcome follows
 * from who can read what.
 */
#include "api/memory/write_errors.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/testing.h"

namespace qv::api::memory {
namespace {

namespace knowledge = qv::memory;

TEST(WriteRecordErrorTest, AnswersEachKindOfRefusal) {
  test::LogCapture log;
  const struct {
    Error Failure;
    std::string Answer;
  } cases[] = {
      {Error("related repository does not exist: 9").WithKind(knowledge::kErrRelatedRepoMissing),
       "404 related repository does not exist: 9"},
      {Error("out of reach: 9").WithKind(knowledge::kErrRelatedRepoScope), "403 out of reach: 9"},
      {knowledge::Invalidf("content is required"), "422 content is required"},
      {Error("connection refused"), "500 failed to store memory"},
  };
  for (const auto& c : cases) {
    const httpapi::Response answer =
        httpapi::Render(WriteRecordError(log.Logger(), "store memory", 7, c.Failure));
    // Status and "detail" are joined into one string, so a case such as "403 out of reach: 9" pins
    // both at once.
    EXPECT_EQ(fmt::format("{} {}", answer.Status, json::Parse(answer.Body).value()["detail"].String()),
              c.Answer);
  }
  // The unclassified error is the one that gets logged: its cause is absent from the 500 answer
  // and must be found here.
  EXPECT_TRUE(log.Contains("store memory failed"));
  EXPECT_TRUE(log.Contains("connection refused"));
}

class AuthorizeTest : public test::RouteTest {
 protected:
  // A write into `repo` that names evidence in `evidence_repo`, from the task of the path or from the
  // console.
  test::ApiClient Serve(int64_t repo, int64_t evidence_repo) const {
    return RouteTest::Serve([=](Router& router, const Deps& deps) {
      router.Handle("POST /internal/check/{task_key}", Access::kToken, [=](const Request& request) -> Reply {
        // "-" stands for a write without a task. Any nonzero number serves for the others, since
        // the scope is looked up by the key in the path.
        const int64_t task = request.PathValue("task_key") == "-" ? 0 : 1;
        const std::vector<knowledge::EvidenceRef> evidence = {{.RepoID = evidence_repo, .Kind = "commit"}};
        TRY(AuthorizeMemoryReferences(request.Ctx, deps, request, repo, task, {}, evidence));
        return WriteJSON(200, json::Object{{"ok", true}});
      });
    });
  }

  // Members are initialized in the order of declaration, so the dependency must stand before the
  // repository that lists its id.
  int64_t dependency_ = db_.InsertRepo();
  int64_t repo_ = db_.InsertRepo({{"dependent_repo_ids", json::Array{dependency_}}});
  int64_t stranger_ = db_.InsertRepo();
};

TEST_F(AuthorizeTest, ChecksReferencesAgainstTheScopeOfTheTaskOrTheRepository) {
  db_.InsertTask({{"task_key", "AB-1"}, {"repo_id", repo_}});
  EXPECT_EQ(Serve(repo_, dependency_).Post("/internal/check/AB-1").Status, 200);
  EXPECT_EQ(Serve(repo_, dependency_).Post("/internal/check/-").Status, 200);
  EXPECT_EQ(Serve(repo_, stranger_).Post("/internal/check/AB-1").Refusal(),
            fmt::format("403 {}: {}", knowledge::kErrRelatedRepoScope.Message(), stranger_));
  // No row has this id, and that gives 404, where an existing repository out of reach gives 403.
  EXPECT_EQ(Serve(repo_, 999999).Post("/internal/check/-").Refusal(),
            "404 related repository does not exist: 999999");
  // The evidence would be readable; the unknown task key alone causes this 404.
  EXPECT_EQ(Serve(repo_, dependency_).Post("/internal/check/NO-1").Status, 404);
}

}  // namespace
}  // namespace qv::api::memory
