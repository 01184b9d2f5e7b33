/*
 * Checks how tokens reach git, from the environment entries alone up to real clones and pushes
 * against a fake HTTPS host. The first test works on the header map that the whole process shares,
 * so it removes its own remotes at the end. The later ones go through the repository operations
 * and look at what the host received, what was written to disk and how failures read.
 */
#include "gitops/auth.h"

#include "base/encoding.h"
#include "gitops/ops_testing.h"
#include "os/fs.h"
#include "support/scoped_env.h"

namespace qv::gitops {
namespace {

using test::GitHost;
using ::testing::HasSubstr;
using ::testing::Not;

using AuthTest = OpsFixture;

TEST_F(AuthTest, HeadersFollowTheInheritedConfiguration) {
  // Other tests of this process may have left remotes, all of which sort after these.
  EXPECT_EQ(RememberRemoteAuth("https://me:pw@0b.example/r.git", "tb", "github"), "https://0b.example/r.git");
  // Remembered second yet expected at index 1, because headers come out in the order of their
  // URLs.
  RememberRemoteAuth("https://0a.example/r.git", "ta", "azure");
  // Plain HTTP stores nothing, and its different scheme leaves the HTTPS entry above alone.
  RememberRemoteAuth("http://0a.example/r.git", "plain", "gitea");

  const proc::Env env = WithRemoteAuth({{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "a.b"}});
  EXPECT_EQ(env.Get("GIT_CONFIG_KEY_0"), "a.b");
  EXPECT_EQ(env.Get("GIT_CONFIG_KEY_1"), "http.https://0a.example/r.git.extraHeader");
  EXPECT_EQ(env.Get("GIT_CONFIG_VALUE_1"), "Authorization: Basic " + Base64Encode("pat:ta"));
  EXPECT_EQ(env.Get("GIT_CONFIG_VALUE_2"), "Authorization: Basic " + Base64Encode("x-access-token:tb"));
  // Holds however many remotes other tests left: n headers give 2n entries beside GIT_CONFIG_COUNT
  // and the one inherited key. Two headers make 6 entries and a count of 3.
  EXPECT_EQ(env.Get("GIT_CONFIG_COUNT"), std::to_string(env.size() / 2));

  // An empty token forgets the first remote, and the unreadable count "x" starts the numbering at
  // 0, so the second remote moves to index 0.
  RememberRemoteAuth("https://0a.example/r.git", "", "azure");
  EXPECT_THAT(WithRemoteAuth({{"GIT_CONFIG_COUNT", "x"}}).Get("GIT_CONFIG_KEY_0"), HasSubstr("0b.example"));
  RememberRemoteAuth("https://0b.example/r.git", "", "github");
}

TEST_F(AuthTest, AgentGetsTheProvidersTokenOnlyForHttps) {
  ops_.GithubToken = "gh";
  ops_.GiteaToken = "gt";
  const auto push = ops_.RepoAgentPushCredential("https://me@github.com/a/b", "", "");
  ASSERT_TRUE(push);
  EXPECT_EQ(push->GitConfigKey, "http.https://github.com/a/b.extraHeader");
  EXPECT_EQ(push->Env, (StringMap<std::string>{{"GH_TOKEN", "gh"}, {"GIT_PROVIDER_TOKEN", "gh"}}));
  // The token given in the call wins over the configured one, and GH_TOKEN stays out for a
  // provider other than GitHub.
  EXPECT_EQ(ops_.RepoAgentPushCredential("https://git.example/a/b", "own", "")->Env,
            (StringMap<std::string>{{"GIT_PROVIDER_TOKEN", "own"}}));
  EXPECT_FALSE(ops_.RepoAgentPushCredential("http://git.example/a/b", "own", ""));
  EXPECT_FALSE(ops_.RepoAgentPushCredential("https://git.example/a/b", "own", "local"));
}

using AuthUnixTest = OpsFixture;

TEST_F(AuthUnixTest, TokenTravelsAsAHeaderAndIsFoundNowhereElse) {
  GitHost host(GitHost::kGitea, test::HttpFake::kSelfSignedHttps);
  host.Configure(ops_);
  // Git appends its command lines to this file, which lies in the directory searched below, so a
  // token passed as an argument would be found as well.
  const test::ScopedEnv command_lines("GIT_TRACE", dir_.Path("trace"));
  HostedRepo repo = host.Repo();
  // Puts the token into the clone URL on purpose, so that the test fails if it is not removed
  // before git gets the URL.
  repo.CloneURL = ReplaceFirst(repo.CloneURL, "://", fmt::format("://me:{}@", GitHost::kToken));

  const test::GitRepo task = StartTask(repo);
  task.Commit({{"a.txt", "a"}});
  PRRequest request = host.Request();
  request.WorktreePath = task.Path();
  request.BranchName = "agent/ab-1";
  EXPECT_THAT(ops_.PushAndCreatePR(ctx_, request), test::IsOkAnd(host.Server().URL("/acme/app/pulls/1")));

  // The header holds the token only in Base64, so both forms have to be searched for.
  const std::string encoded = Base64Encode(fmt::format("token:{}", GitHost::kToken));
  EXPECT_EQ(host.Server().Last("POST /acme/app.git/git-receive-pack").Header("Authorization"),
            "Basic " + encoded);
  // Shows that the trace was really written; without it, finding no token there would prove
  // nothing.
  EXPECT_THAT(dir_.Read("trace"), HasSubstr("git clone --bare https://"));
  const auto free_of_token = Not(::testing::AnyOf(HasSubstr(GitHost::kToken), HasSubstr(encoded)));
  EXPECT_THAT(log_.Text(), free_of_token);
  EXPECT_OK(os::Walk(dir_.Path(), [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
    if (entry.IsRegular()) {
      EXPECT_THAT(dir_.Read(entry.Relative), free_of_token) << entry.Relative;
    }
    return os::WalkStep::kContinue;
  }));
}

TEST_F(AuthUnixTest, CertificateIsCheckedAndABadTokenGetsNoPrompt) {
  GitHost host(GitHost::kAzure, test::HttpFake::kSelfSignedHttps);
  HostedRepo repo = host.Repo();
  // The host is not configured yet, so its self-signed certificate must stop the clone.
  EXPECT_THAT(ops_.EnsureBareRepo(ctx_, repo), test::FailsWith(HasSubstr("certificate")));

  host.Configure(ops_);
  repo.Token = "wrong";
  // Getting as far as the login shows that the certificate is now accepted; git then fails at once
  // instead of waiting for a password.
  EXPECT_THAT(ops_.EnsureBareRepo(ctx_, repo), test::FailsWith(HasSubstr("terminal prompts disabled")));

  // With no token of its own, the repository falls back to the configured Azure token.
  repo.Token = "";
  ops_.AzureToken = GitHost::kToken;
  const test::GitRepo mirror(test::Must(ops_.EnsureBareRepo(ctx_, repo)));
  EXPECT_EQ(mirror.Git({"config", "http.version"}), "HTTP/1.1");
}

}  // namespace
}  // namespace qv::gitops
