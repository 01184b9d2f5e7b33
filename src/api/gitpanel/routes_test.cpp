/*
 * Tests the git panel over HTTP against real git repositories: a local one with a remote, and a
 * hosted one cloned from that remote. Requests go through Get and Post, which build the path from
 * id_, and the results are checked in the repositories themselves as well as in the answers. The
 * steps of a test build on each other, since commits, stashes and pushes stay in the repositories
 * until it ends.
 */
#include "api/gitpanel/routes.h"

#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "base/text.h"
#include "gitops/lock.h"
#include "gitops/testing.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::api::gitpanel {
namespace {

using test::GitRepo;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The routes that change a checkout, with the names their refusals use.
constexpr std::pair<std::string_view, std::string_view> kChanges[] = {{"git/commit", "Commit"},
                                                                      {"git/push", "Push"},
                                                                      {"git/sync", "Sync"},
                                                                      {"git/discard", "Discard"},
                                                                      {"git/stash-push", "Stash push"},
                                                                      {"git/stash-pop", "Stash pop"}};

class GitPanelUnixTest : public test::RouteTest {
 protected:
  std::string Route(std::string_view rest) const { return fmt::format("/internal/repos/{}/{}", id_, rest); }
  // Sent without a token, as the status and the diff are open to read.
  test::ApiResponse Get(std::string_view rest) const { return api_.WithoutToken().Get(Route(rest)); }
  test::ApiResponse Post(std::string_view rest, std::string_view body = {}) const {
    return api_.Post(Route(rest), body);
  }

  // Redaction replaces this value with [global/TOKEN] wherever it would appear in an answer.
  const test::ScopedSecrets secrets_{{"global/TOKEN", "s3cr3t-value"}};
  // The members are built in this order: the remote and the database row both need repo_ to exist.
  GitRepo repo_ = GitRepo::Create({{"a.txt", "a\n"}, {"old.txt", "moved\n"}});
  const GitRepo origin_ = repo_.AddRemote();
  // Not const, because the test of a hosted repository points it, and so Get and Post, at another
  // row.
  int64_t id_ = db_.InsertRepo({{"name", "app"}, {"provider", "local"}, {"gitea_url", repo_.Path()}});
  const test::ApiClient api_ = Serve(Register);
};

TEST_F(GitPanelUnixTest, ShowsCommitsAndPushesARename) {
  config_.Set("GIT_USER_NAME", "Panel");
  config_.Set("GIT_USER_EMAIL", "panel@example.test");
  repo_.Git({"mv", "old.txt", "new.txt"});
  repo_.Write("a.txt", "changed\n");
  // Only the running and the verifying task count, hence the 2 below.
  for (const char* status : {"running", "verifying", "done"}) {
    db_.InsertTask({{"repo_id", id_}, {"status", status}});
  }

  const json::Value shown = Get("git/status").JSON();
  EXPECT_EQ(shown["writable"], true);
  EXPECT_EQ(shown["running_tasks"], 2);
  EXPECT_EQ(shown["status"]["files"][1]["orig_path"], "old.txt");
  EXPECT_THAT(Get("git/diff?path=a.txt").JSON()["diff"].String(), HasSubstr("+changed"));

  // Selects only the new name. The remote's tree below has no old.txt, so the removal was
  // committed too, and a.txt keeps its old content there because it was not selected.
  const json::Value committed = Post("git/commit", R"({"message": "Move", "paths": ["new.txt"]})").JSON();
  EXPECT_EQ(committed["head"], repo_.Rev());
  EXPECT_EQ(Post("git/push").JSON()["ok"], true);
  EXPECT_THAT(origin_.Tree("main"), ElementsAre("a.txt", "new.txt"));
  EXPECT_EQ(origin_.Show("main", "a.txt"), "a\n");

  // new.txt is already committed, so the request fails as a whole and a.txt stays changed for the
  // next commit.
  EXPECT_EQ(Post("git/commit", R"({"message": "Again", "paths": ["a.txt", "new.txt"]})").Refusal(),
            "409 No longer changed: new.txt — refresh and try again");
  // Without paths it takes everything that is left.
  EXPECT_EQ(Post("git/commit", R"({"message": "The rest"})").Status, 200);
  EXPECT_TRUE(repo_.IsClean());
}

// A commit that the repository's own hooks would have seen says which of them did not run.
TEST_F(GitPanelUnixTest, ACommitSaysWhichOfTheRepositorysHooksDidNotRun) {
  config_.Set("GIT_USER_NAME", "Panel");
  config_.Set("GIT_USER_EMAIL", "panel@example.test");
  // The hook would let the commit pass, so only the note can show that it did not run.
  test::InstallHook(repo_, "pre-commit", "exit 0");
  repo_.Write("a.txt", "changed\n");
  const json::Value committed = Post("git/commit", R"({"message": "Change"})").JSON();
  EXPECT_EQ(committed["head"], repo_.Rev());
  EXPECT_THAT(committed["note"].String(),
              AllOf(HasSubstr("hooks did not run for this commit: pre-commit"), HasSubstr("sandboxed")));
}

TEST_F(GitPanelUnixTest, StashesDiscardsSyncsAndPulls) {
  repo_.Write("a.txt", "changed\n");
  repo_.Write("extra.txt", "new\n");
  EXPECT_EQ(Post("git/stash-push").Status, 200);
  EXPECT_TRUE(repo_.IsClean());
  EXPECT_EQ(Post("git/stash-pop").Status, 200);
  // The first pop used up the only stash.
  EXPECT_THAT(Post("git/stash-pop").Refusal(), StartsWith("400 git stash pop failed"));
  // Only the selected file goes back; the untracked extra.txt has to survive.
  EXPECT_EQ(Post("git/discard", R"({"paths": ["a.txt"]})").Status, 200);
  EXPECT_EQ(repo_.Read("a.txt"), "a\n");
  EXPECT_EQ(repo_.Read("extra.txt"), "new\n");

  // Each commit made on the remote must reach the checkout, first by the sync and then by the
  // refresh.
  const std::string pushed = origin_.PushCommit("main", {{"b.txt", "b\n"}});
  EXPECT_EQ(Post("git/sync").JSON()["head"], pushed);
  const std::string later = origin_.PushCommit("main", {{"c.txt", "c\n"}});
  EXPECT_EQ(Post("refresh-git").JSON()["cloned"], false);
  EXPECT_EQ(repo_.Rev(), later);
  // On a detached HEAD there is no branch to pull into.
  repo_.Git({"checkout", "--detach"});
  EXPECT_EQ(Post("refresh-git").Refusal(), "502 Local repository is on a detached HEAD — nothing to pull");
}

TEST_F(GitPanelUnixTest, ShowsNoPartOfASecret) {
  // The cut of this diff falls inside a secret, whatever the length of its header.
  for (const char* padding : {"", "123456"}) {
    // 13 characters repeated 25,000 times make 325,000, enough to be cut. If one cut falls between
    // two copies of the secret, the six characters of padding move the other into the middle of
    // one. Even the start of a secret must not show.
    repo_.Write("big.txt", padding + Repeat("s3cr3t-value ", 25'000));
    const json::Value diff = Get("git/diff?path=big.txt").JSON();
    EXPECT_EQ(diff["truncated"], true);
    EXPECT_FALSE(diff["diff"].String().contains("s3c"));
  }
  // Gives the push something to send: git runs pre-receive only when there is a ref to update.
  repo_.Commit({});
  test::InstallHook(origin_, "pre-receive", "echo no s3cr3t-value here; exit 1");
  EXPECT_THAT(Post("git/push").Refusal(), AllOf(StartsWith("502 "), HasSubstr("no [global/TOKEN] here")));
}

TEST_F(GitPanelUnixTest, AHostedRepositoryIsRefreshedUnderItsLockAndOnlyRead) {
  // From here on Get and Post address the hosted repository, which has no checkout until it is
  // refreshed.
  id_ = db_.InsertRepo({{"name", "hosted"}, {"clone_url", origin_.Path()}, {"default_branch", ""}});
  EXPECT_EQ(Get("git/status").Refusal(), "404 Repository is not checked out on this host");

  std::future<test::ApiResponse> refresh;
  {
    // Takes the lock for the repository's name before the request starts, so that the refresh has
    // to wait. The block's end releases it, and only then is the answer collected; asking for it
    // inside the block would wait forever.
    const Hold lock = test::Must(gitops::GitAdvisoryLock(db_.Pool(), {})(Context::Background(), "hosted"));
    refresh = std::async(std::launch::async, [&] { return Post("refresh-git"); });
    // A session waiting on an advisory lock proves that the refresh has reached the lock and is
    // held up there.
    EXPECT_TRUE(test::Eventually([&] {
      return db_.Count("pg_stat_activity WHERE datname = current_database() AND wait_event = 'advisory'") ==
             1;
    }));
  }
  EXPECT_EQ(refresh.get().JSON()["cloned"], true);
  // The refresh has made the checkout, so it can now be read, but not changed.
  EXPECT_EQ(Get("git/status").JSON()["writable"], false);
  for (const auto& [route, name] : kChanges) {
    EXPECT_EQ(
        Post(route, R"({"message": "m"})").Refusal(),
        fmt::format(
            "409 {} is available for Local repositories only — this checkout is the worker's reference copy",
            name));
  }

  db_.Exec("UPDATE repos SET gitea_token = 'vault:global/MISSING'");
  EXPECT_EQ(Post("refresh-git").Refusal(), "502 Repository access token reference cannot be resolved");
  // The token still cannot be resolved, but the clone URL is checked first, so the answer changes
  // to 400.
  db_.Exec("UPDATE repos SET clone_url = ''");
  EXPECT_EQ(Post("refresh-git").Refusal(), "400 Repository clone URL is not configured");
}

TEST_F(GitPanelUnixTest, RefusesBadRequests) {
  EXPECT_EQ(Get("git/diff").Refusal(), "404 That file has no changes in this checkout");
  EXPECT_EQ(Post("git/commit").Refusal(), "400 Invalid JSON body");
  EXPECT_EQ(Post("git/commit", R"({"message": " "})").Refusal(), "400 a commit message is required");
  EXPECT_EQ(Post("git/discard", R"({"paths": "a.txt"})").Refusal(), "400 Invalid JSON body");
  EXPECT_EQ(Post("git/discard", R"({"paths": []})").Refusal(), "400 Select the files to discard");
  // To git "." would mean the whole folder. It is no path that the status lists, so it is refused
  // before git sees it.
  EXPECT_EQ(Post("git/discard", R"({"paths": ["."]})").Status, 409);

  const test::ApiClient without_database = ServeWithoutDatabase(Register);
  // The checks come in a fixed order: a bad id is refused even without a database, a good one then
  // gets 503, and with a database an unknown id gets 404.
  for (const std::string route : {"git/push", "refresh-git"}) {
    EXPECT_EQ(without_database.Post("/internal/repos/-4/" + route).Refusal(),
              "400 repo_id must be a positive integer");
    EXPECT_EQ(without_database.Post(Route(route)).Refusal(), "503 Database unavailable");
    EXPECT_EQ(api_.Post("/internal/repos/99/" + route).Refusal(), "404 Repository not found");
  }
}

TEST_F(GitPanelUnixTest, WithoutAConfiguredTokenNobodyPushesOrDiscards) {
  config_.Set("INTERNAL_API_TOKEN", "");
  // Served anew after the token has been cleared.
  const test::ApiClient api = Serve(Register);
  for (const auto& [route, name] : kChanges) {
    // Exactly these two must answer 403. The others may fail for another reason, such as the empty
    // body of a commit.
    EXPECT_EQ(api.Post(Route(route)).Status == 403, name == "Push" || name == "Discard") << name;
  }
}

}  // namespace
}  // namespace qv::api::gitpanel
