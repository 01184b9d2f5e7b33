/*
 * Runs the pull request code against test hosts, a scripted HTTP server and git repositories. The
 * parameterised tests run once each for GitHub, Gitea and Azure, so what they expect has to hold
 * for all three. They push from a task's worktree and then compare what the caller was told with
 * what the host received. The other tests cover one provider's peculiarities, the choice of
 * address, odd answers, and the search for reverts.
 */
#include "gitops/pull_request.h"

#include "base/time.h"
#include "gitops/ops_testing.h"
#include "platform/config/testing.h"
#include "vault/testing.h"

namespace qv::gitops {
namespace {

using test::Answer;
using test::FailsWith;
using test::GitHost;
using test::IsOkAnd;
using test::Must;
using ::testing::HasSubstr;

const Time kNoon = *ParseRFC3339("2026-03-02T12:00:00Z");

class HostUnixTest : public OpsFixture, public ::testing::WithParamInterface<GitHost::Kind> {
 protected:
  HostUnixTest() {
    host_.Configure(ops_);
    request_.WorktreePath = StartTask(host_.Repo()).Path();
    request_.BranchName = "agent/ab-1";
  }

  // Has to stay ahead of request_, which is built from it: members are initialised in the order of
  // their declaration.
  GitHost host_{GetParam()};
  PRRequest request_ = host_.Request();
};

INSTANTIATE_TEST_SUITE_P(Each, HostUnixTest,
                         ::testing::Values(GitHost::kGitHub, GitHost::kGitea, GitHost::kAzure));

// Follows one pull request from commit to merge. The steps build on each other, so their order
// matters.
TEST_P(HostUnixTest, WorkBecomesAPullRequestWhoseFateIsKnown) {
  const test::ScopedConfig config;
  const test::ScopedSecrets secrets({{"global/KEY", "s3cr3t-value"}});
  test::GitRepo(request_.WorktreePath).Write("a.txt", "a");
  ASSERT_OK(ops_.CommitPending(ctx_, request_.WorktreePath, "AB-1", "Fix it"));
  // The title holds a secret's value and the body a path under the configured root. Both have to
  // reach the host as placeholders.
  request_.Title = "Use s3cr3t-value";
  request_.Body = "See " + config.Root().Path("x");

  const std::string url = Must(ops_.PushAndCreatePR(ctx_, request_));
  const GitHost::PullRequest pull = host_.PullRequests().at(0);
  EXPECT_EQ(url, pull.URL);
  EXPECT_EQ(host_.Origin().Show(pull.Head, "a.txt"), "a");
  EXPECT_EQ(pull.Base, "main");
  EXPECT_EQ(pull.Title, "Use [global/KEY]");
  EXPECT_EQ(pull.Body, "See [Agent-Root]/x");

  const auto open = Must(ops_.ListOpenPRs(ctx_, ops_.ResolvePRTarget(GitHost::kToken, request_)));
  ASSERT_EQ(open.size(), 1u);
  // These three fields must read alike for every host, though Azure's own answer names them
  // differently.
  EXPECT_EQ(open[0]["head"]["ref"].String(), "agent/ab-1");
  EXPECT_EQ(open[0]["number"].Int(), 1);
  EXPECT_EQ(open[0]["html_url"].String(), url);
  // Indexed by GitHost::Kind, so the rows follow its order: Gitea, GitHub, Azure. The parameters
  // come out sorted by name, and "%24" is the encoded "$".
  const std::string_view queries[] = {"?limit=50&state=open", "?per_page=50&state=open",
                                      "?api-version=7.1&%24top=50&searchCriteria.status=active"};
  EXPECT_THAT(host_.Server().Last().Target, ::testing::EndsWith(queries[GetParam()]));

  EXPECT_THAT(ops_.PRStatus(ctx_, request_, url), IsOkAnd(PRState{"open"}));
  // A pull request closed without a merge has a closing time but neither merge commit nor merge
  // time.
  host_.Close(1, kNoon);
  EXPECT_THAT(ops_.PRStatus(ctx_, request_, url), IsOkAnd(PRState{"closed", "", {}, kNoon}));
  // Both times are expected to be the same, which also suits Azure with its single closing date.
  host_.Merge(1, "abc", kNoon);
  EXPECT_THAT(ops_.PRStatus(ctx_, request_, url), IsOkAnd(PRState{"merged", "abc", kNoon, kNoon}));
}

TEST_P(HostUnixTest, ABranchKeepsItsOpenPullRequestIntoTheSameBase) {
  // A longer name that begins with the wanted one; its pull request must not be taken for the
  // branch's own.
  host_.Open("agent/ab-10");
  const std::string url = host_.Open("agent/ab-1").URL;
  EXPECT_THAT(ops_.PushAndCreatePR(ctx_, request_), IsOkAnd(url));
  // The branch's open pull request goes into "main", so it does not answer a request for
  // "release". The refusal stands, and the result is an empty URL without an error.
  request_.DefaultBranch = "release";
  EXPECT_THAT(ops_.PushAndCreatePR(ctx_, request_), IsOkAnd(""));
}

TEST_P(HostUnixTest, RefusedPullRequestStillCountsAsPushed) {
  // 422 also sets off the search for a duplicate, which finds nothing here; 203 must fail despite
  // being a 2xx status; 400 is a plain refusal. Each has to be logged exactly once.
  for (const int status : {422, 203, 400}) {
    host_.RefusePullRequests(status);
    EXPECT_THAT(ops_.PushAndCreatePR(ctx_, request_), IsOkAnd(""));
    EXPECT_EQ(CountOf(log_.Text(), fmt::format("status={}\n", status)), 1u);
  }
  EXPECT_TRUE(host_.Origin().HasRef("agent/ab-1"));

  // A wrong token is sent and the host turns it down, so the error carries its status.
  request_.GiteaToken = "wrong";
  const PRTarget target = ops_.ResolvePRTarget("wrong", request_);
  EXPECT_THAT(ops_.ListOpenPRs(ctx_, target), FailsWith("status 401"));
  EXPECT_THAT(ops_.PRStatus(ctx_, request_, "/pull/7"),
              FailsWith(target.Label + ": HTTP 401 reading pull request 7"));
  // An empty token means the global one. None is set here, so the call ends before a request is
  // made.
  request_.GiteaToken = "";
  EXPECT_THAT(ops_.PRStatus(ctx_, request_, "/pull/7"),
              FailsWith(target.Label + ": pull request API not configured"));
}

TEST_P(HostUnixTest, RefusedPushOpensNothing) {
  // The push comes before the pull request, so its failure is an error of the whole call and not
  // just an empty URL.
  host_.RefusePushes("branch is protected");
  EXPECT_THAT(ops_.PushAndCreatePR(ctx_, request_), FailsWith(HasSubstr("branch is protected")));
  EXPECT_TRUE(host_.PullRequests().empty());
}

using PullRequestTest = OpsFixture;

TEST_F(PullRequestTest, AzureCutsTextsAndRetriesOnceWithoutWorkItems) {
  test::HttpFake api;
  // The answers are used in turn: the first post gets 400, the repeat 201.
  api.OnEach("POST /", {Answer(400), Answer(201, R"({"pullRequestId": 5})")});
  // The limit counts characters, not bytes: "é" takes two bytes in UTF-8, so a limit of 400 bytes
  // would leave only 200 of them.
  const PRRequest request{
      .Title = Repeat("é", 500), .CloneURL = api.URL("/org/p/_git/app"), .WorkItemIDs = {"12", "7"}};

  // The answer holds just the id; the web address is put together from that and the target.
  EXPECT_EQ(ops_.OpenPullRequest(ctx_, "t", request), api.URL("/org/p/_git/app/pullrequest/5"));
  const auto posts = api.Requests();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(json::Encode(posts[0].JSON()["workItemRefs"]), R"([{"id":"12"},{"id":"7"}])");
  EXPECT_FALSE(posts[1].JSON().Has("workItemRefs"));
  EXPECT_EQ(posts[1].JSON()["title"].String(), Repeat("é", 400));
}

TEST_F(PullRequestTest, UselessAnswerIsLogged) {
  test::HttpFake api;
  api.OnEach("POST /", {Answer(201, "<html>"), Answer(200, R"({"message":"odd"})")});
  // Three useless outcomes in turn: a 201 that is not JSON, a 200 without a link, and a host that
  // cannot be reached. The first and the last are logged as "PR creation error", the middle one as
  // "PR creation failed", hence the count of two below.
  for (const std::string& base : {api.URL(), api.URL(), test::UnreachableURL()}) {
    EXPECT_EQ(ops_.OpenPullRequest(ctx_, "t", {.GiteaURL = base, .GiteaOwner = "a", .GiteaRepo = "b"}), "");
  }
  EXPECT_EQ(CountOf(log_.Text(), "PR creation error"), 2u);
  EXPECT_TRUE(log_.Contains("odd"));
  EXPECT_EQ(ops_.OpenPullRequest(ctx_, "t", {.Provider = "azure"}), "");
  EXPECT_TRUE(log_.Contains("could not resolve organization/project/repository"));
}

TEST_F(PullRequestTest, TargetFollowsTheRemote) {
  ops_.GiteaURL = "https://git.example";
  ops_.GiteaOwner = "us";
  const auto pulls = [&](const PRRequest& request) { return ops_.ResolvePRTarget("t", request).PullsURL; };
  EXPECT_EQ(pulls({.CloneURL = "https://www.github.com/a/b.git"}), "https://api.github.com/repos/a/b/pulls");
  // Not under github.com, so the provider has to be named. The API address has the host in lower
  // case and without its port.
  EXPECT_EQ(pulls({.Provider = "github", .CloneURL = "https://GHE.example:8443/a/b"}),
            "https://ghe.example/api/v3/repos/a/b/pulls");
  // Neither base URL nor owner is given, so both come from the global settings.
  EXPECT_EQ(pulls({.GiteaRepo = "b"}), "https://git.example/api/v1/repos/us/b/pulls");
  EXPECT_TRUE(ops_.ResolvePRTarget("t", {}).MissingConfig);
}

TEST_F(PullRequestTest, LocalRepositoryHasNone) {
  // The capital and the blanks must not get a local repository past the check. Pushing fails with
  // a message of its own, while the two queries below fail with a kind that callers can test for.
  EXPECT_THAT(ops_.PushAndCreatePR(ctx_, {.Provider = " Local "}),
              FailsWith("refusing to push a local repository through the remote PR lane"));
  EXPECT_THAT(ops_.PRStatus(ctx_, {.Provider = "local"}, "/pull/1"), test::FailsAs(kErrPRQueryUnsupported));
  EXPECT_THAT(ops_.FindRevert(ctx_, {.Provider = "local"}, "main", "abc", {}),
              test::FailsAs(kErrPRQueryUnsupported));
}

TEST_F(PullRequestTest, ReadsNumbersAndOddStates) {
  for (const char* url : {"h/pull/42", "h/pulls/42/files", "h/pullrequest/42?a", "h/PULL/42"}) {
    EXPECT_EQ(PRNumberFromURL(url), "42");
  }
  // The request is empty too, yet the missing number is what gets reported, because it is checked
  // before the configuration.
  EXPECT_THAT(ops_.PRStatus(ctx_, {}, "h/pull/42abc"),
              FailsWith(R"(no pull request number in "h/pull/42abc")"));
  EXPECT_THAT(ParsePRStatus("azure", "{}"), IsOkAnd(PRState{"open"}));
  // The placeholder date leaves both times unset but does not change the state.
  EXPECT_THAT(ParsePRStatus("azure", R"({"status":"Completed","closedDate":"0001-01-01T00:00:00Z"})"),
              IsOkAnd(PRState{"merged"}));
  EXPECT_THAT(ParsePRStatus("azure", R"({"status":"X"})"),
              FailsWith(R"(azure: unknown pull request status "X")"));
  EXPECT_THAT(ParsePRStatus("gitea", R"({"merged_at":"lately"})"), IsOkAnd(PRState{"merged"}));
  EXPECT_THAT(ParsePRStatus("github", R"({"state":"merging"})"),
              FailsWith(R"(unknown pull request state "merging")"));
}

using RevertUnixTest = OpsFixture;

TEST_F(RevertUnixTest, FindsTheNewestRevertSinceTheMerge) {
  const auto origin = test::GitRepo::CreateRemote();
  const HostedRepo repo{"app", origin.Path()};
  const std::string merge = origin.Rev();
  EXPECT_THAT(ops_.FindRevert(ctx_, repo, "main", merge, {}), IsOkAnd(""));

  // Two commits revert the same merge, and the later one has to win.
  origin.PushCommit("main", {}, "Revert\n\nThis reverts commit " + merge + ".");
  const std::string newest = origin.PushCommit("main", {}, "Again\n\nThis reverts commit " + merge + ".");
  // The limit an hour back lets both reverts in; the one an hour ahead shuts both out, which is an
  // empty answer and not an error.
  EXPECT_THAT(ops_.FindRevert(ctx_, repo, "main", merge, ctx_.Now() - 1h), IsOkAnd(newest));
  EXPECT_THAT(ops_.FindRevert(ctx_, repo, "main", merge, ctx_.Now() + 1h), IsOkAnd(""));
  EXPECT_THAT(ops_.FindRevert(ctx_, repo, "nowhere", merge, {}),
              FailsWith(::testing::StartsWith("git log: ")));
}

}  // namespace
}  // namespace qv::gitops
