#include "api/patches/routes.h"

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "gitops/names.h"
#include "support/git_repo.h"

namespace qv::api::patches {
namespace {

using ::testing::HasSubstr;

class PatchRouteUnixTest : public test::RouteTest {
 protected:
  PatchRouteUnixTest() {
    repo_.Git({"checkout", "-q", "-b", gitops::BranchName("LP-1")});
    repo_.Commit({{"a.txt", "a\n"}}, "add a");
    repo_.Git({"checkout", "-q", "main"});
    const int64_t repo = db_.InsertRepo({{"provider", "local"}, {"gitea_url", repo_.Path()}});
    db_.InsertTask({{"task_key", "LP-1"}, {"repo_id", repo}});
  }

  test::GitRepo repo_ = test::GitRepo::Create();
  const test::ApiClient api_ = Serve(Register);
};

TEST_F(PatchRouteUnixTest, GeneratesListsAndDownloads) {
  EXPECT_EQ(api_.Get("/internal/tasks/LP-1/patches").JSON()["files"].Items().size(), 0u);

  const test::ApiResponse generated = api_.Post("/internal/tasks/LP-1/patches/generate");
  ASSERT_EQ(generated.Status, 200) << generated.Body;
  EXPECT_EQ(generated.JSON()["ok"], true) << generated.Body;
  EXPECT_EQ(generated.JSON()["commits"], 1);
  EXPECT_EQ(generated.JSON()["base_branch"], "main");
  EXPECT_EQ(generated.JSON()["branch_name"], gitops::BranchName("LP-1"));

  const test::ApiResponse listed = api_.Get("/internal/tasks/LP-1/patches");
  EXPECT_EQ(listed.JSON()["files"][0]["filename"], "combined.mbox");
  EXPECT_TRUE(listed.JSON()["generated_at"].IsString());

  const test::ApiResponse file = api_.Get("/internal/tasks/LP-1/patches/file/combined.mbox");
  EXPECT_EQ(file.Status, 200);
  EXPECT_EQ(file.Headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(file.Body, HasSubstr("[LP-1] add a"));
  EXPECT_EQ(api_.Get("/internal/tasks/LP-1/patches/file/notes.txt").Status, 404);
  const test::ApiResponse missing = api_.Get("/internal/tasks/LP-1/patches/file/missing.patch");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.Body, "not found\n");
  EXPECT_EQ(api_.WithoutToken().Get("/internal/tasks/LP-1/patches").Status, 401);
}

TEST_F(PatchRouteUnixTest, AnUnknownTaskIsReportedInTheAnswer) {
  const test::ApiResponse generated = api_.Post("/internal/tasks/NO-1/patches/generate");
  EXPECT_EQ(generated.Status, 200);
  EXPECT_EQ(generated.JSON()["ok"], false);
  EXPECT_THAT(generated.JSON()["error"].String(), HasSubstr("repo directory not found"));
}

}  // namespace
}  // namespace qv::api::patches
