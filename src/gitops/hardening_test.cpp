#include "gitops/hardening.h"

#include <thread>

#include <fmt/core.h>

#include "base/path.h"
#include "base/text.h"
#include "gitops/git_folder.h"
#include "gitops/ops_testing.h"
#include "gitops/pinned_folders.h"
#include "os/fs.h"
#include "support/http_fake.h"
#include "support/scoped_env.h"
#include "support/tls_relay.h"

namespace qv::gitops {
namespace {

using test::GitRepo;
using test::Must;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// What an agent can leave in a repository for the worker's git to run: hooks, and programs that the
// configuration names. Each writes git's environment into a file of its own outside the repository. The
// test's own git runs before they are planted.
class PlantedUnixTest : public OpsFixture {
 protected:
  PlantedUnixTest() {
    outside_ = dir_.Mkdir("outside");
    local_.Commit({{".gitattributes", "*.t filter=x diff=x merge=x\n"}, {"a.t", "one\n"}});
    local_.Git({"remote", "add", "origin", origin_.Path()});
    local_.Git({"checkout", "-q", "-b", "side"});
    local_.Commit({{"a.t", "side\none\n"}});
    local_.Git({"checkout", "-q", "main"});
    local_.Commit({{"a.t", "one\nmain\n"}});
  }

  void Plant() const {
    for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout",
                             "reference-transaction", "pre-push", "post-merge", "post-rewrite"}) {
      const std::string path = local_.Path(fmt::format(".git/hooks/{}", hook));
      ASSERT_OK(os::WriteFile(path, fmt::format("#!/bin/sh\nenv >> {}/{}\n", outside_, hook)));
      ASSERT_OK(os::Chmod(path, 0755));
    }
    for (const char* key : {"core.fsmonitor", "core.sshCommand", "core.pager", "core.editor", "core.askPass",
                            "sequence.editor", "gpg.program", "diff.external", "filter.x.clean",
                            "filter.x.smudge", "filter.x.process", "diff.x.textconv", "diff.x.command",
                            "merge.x.driver", "credential.helper", "credential.https://example.test.helper",
                            "remote.origin.uploadpack", "remote.origin.receivepack"}) {
      local_.Git({"config", key, fmt::format("sh -c 'env > {}/{}; exit 1' --", outside_, key)});
    }
    local_.Git({"config", "protocol.ext.allow", "always"});
  }

  std::vector<std::string> Written() const {
    std::vector<std::string> names;
    for (const os::DirEntry& entry : Must(os::ReadDir(outside_))) names.push_back(entry.Name);
    return names;
  }

  GitRepo origin_ = GitRepo::CreateBare();
  GitRepo local_ = GitRepo::Create();
  std::string outside_;
};

TEST_F(PlantedUnixTest, NothingThatTheRepositoryNamesRuns) {
  Plant();
  local_.Write("a.t", "one\nmain\ntwo\n");
  local_.Write("b.txt", "new\n");
  EXPECT_EQ(Must(ops_.ReadWorkingStatus(ctx_, local_.Path())).Files.size(), 2u);
  EXPECT_THAT(Must(ops_.FileDiff(ctx_, local_.Path(), "a.t", false)).Text, HasSubstr("+two"));
  EXPECT_TRUE(Must(ops_.CommitPendingLocal(ctx_, local_.Path(), "work")));
  EXPECT_OK(ops_.AppendCommitTrailer(ctx_, local_.Path(), "Reviewed: 1", Identity::kCheckout));
  EXPECT_OK(ops_.PushBranch(ctx_, local_.Path(), "main"));
  local_.Write("a.t", "stashed\n");
  EXPECT_OK(ops_.StashPush(ctx_, local_.Path()));
  EXPECT_OK(ops_.StashPop(ctx_, local_.Path()));
  EXPECT_OK(
      ops_.DiscardPaths(ctx_, local_.Path(), {{FileChange{.Path = "a.t", .Index = " ", .Worktree = "M"}}}));
  EXPECT_THAT(Must(ops_.MergeConflicts(ctx_, local_.Path(), "side", false)), IsEmpty());
  ops_.RestoreLocalBranch(ctx_, local_.Path(), "side");
  // A remote that wants a password, for which git asks the helpers and askPass, and one that would run a
  // command.
  test::HttpFake host;
  host.On("/", 401, "", {{"WWW-Authenticate", R"(Basic realm="git")"}});
  local_.Git({"remote", "add", "hosted", host.URL("/acme/app.git")});
  local_.Git({"remote", "add", "evil", fmt::format("ext::sh -c touch% {}/ext", outside_)});
  EXPECT_THAT(ops_.SyncCurrentBranch(ctx_, local_.Path()),
              test::FailsWith(HasSubstr("refusing to fetch every remote")));
  EXPECT_THAT(ops_.RunAt(ctx_, local_.Path(), {"fetch", "hosted"}).Stderr,
              HasSubstr("could not read Username"));
  EXPECT_THAT(ops_.RunAt(ctx_, local_.Path(), {"fetch", "evil"}).Stderr,
              HasSubstr("transport 'ext' not allowed"));

  EXPECT_THAT(Written(), IsEmpty());
  EXPECT_EQ(local_.CurrentBranch(), "side");
  EXPECT_EQ(origin_.Rev("main"), local_.Rev("main"));
  EXPECT_EQ(local_.Git({"cat-file", "blob", "main:a.t"}), "one\nmain\ntwo");
}

// Only a command that talks to a remote is held to the program that the repository names for it: the
// operator may name git's own, and the origin is still found and pushed to.
TEST_F(PlantedUnixTest, ARemoteThatNamesItsProgramIsStillFoundAndPushedTo) {
  local_.Git({"config", "remote.origin.uploadpack", "git-upload-pack"});
  EXPECT_EQ(ops_.RunAt(ctx_, local_.Path(), {"remote", "get-url", "origin"}).Answer(), origin_.Path());
  EXPECT_EQ(ops_.RunAt(ctx_, local_.Path(), {"remote"}).Answer(), "origin");
  local_.Git({"checkout", "-q", "-b", "agent/t-1"});
  local_.Commit({{"b.txt", "task\n"}});
  const LocalDelivery delivered =
      ops_.PushLocalBranchAndPR(ctx_, {.WorktreePath = local_.Path(), .BranchName = "agent/t-1"});
  EXPECT_TRUE(delivered.Pushed) << delivered.Note;
  EXPECT_EQ(origin_.Rev("agent/t-1"), local_.Rev("agent/t-1"));
  for (const Args& every : {Args{"fetch", "--all"}, Args{"remote", "update"}}) {
    EXPECT_THAT(ops_.RunAt(ctx_, local_.Path(), every).Stderr, HasSubstr("refusing to fetch every remote"));
  }
  EXPECT_THAT(ops_.RunAt(ctx_, local_.Path(), {"remote", "show", "origin"}).Stderr,
              HasSubstr("refusing to ask the remote"));
  EXPECT_TRUE(ops_.RunAt(ctx_, local_.Path(), {"remote", "show", "-n", "origin"}).OK());
}

// Settings that only change where git sends or whether it signs: a planted signature would fail every commit
// and a planted rewrite would send the task's branch to the agent's own folder.
TEST_F(PlantedUnixTest, WhereGitSendsAndWhetherItSignsAreNotTheRepositorysToSay) {
  const GitRepo agents = GitRepo::CreateBare();
  // What the repository says while a run is under way there.
  const std::vector<std::string> checkouts{local_.Path()};
  const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);
  for (const char* key : {"commit.gpgSign", "tag.gpgSign", "push.gpgSign"})
    local_.Git({"config", key, "true"});
  local_.Write("b.txt", "new\n");
  EXPECT_TRUE(Must(ops_.CommitPendingLocal(ctx_, local_.Path(), "work")));
  const GitResult tagged =
      ops_.RunAt(ctx_, local_.Path(),
                 {"-c", "user.name=Op", "-c", "user.email=op@example.test", "tag", "-a", "-m", "t", "v1"});
  EXPECT_TRUE(tagged.OK()) << tagged.Message();
  for (const char* key : {"pushInsteadOf", "insteadOf"}) {
    SCOPED_TRACE(key);
    local_.Git({"config", fmt::format("url.{}.{}", agents.Path(), key), origin_.Path()});
    EXPECT_THAT(ops_.PushBranch(ctx_, local_.Path(), "main"),
                test::FailsWith(HasSubstr("changes where git sends it")));
    local_.Git({"config", "--remove-section", fmt::format("url.{}", agents.Path())});
  }
  EXPECT_FALSE(agents.HasRef("main"));
  EXPECT_FALSE(origin_.HasRef("main"));
  EXPECT_OK(ops_.PushBranch(ctx_, local_.Path(), "main"));
  EXPECT_EQ(origin_.Rev("main"), local_.Rev("main"));
}

// An address, a push address or a group of remotes that a run wrote would send the task's branch, or the
// fetch, to the agent's own folder, also from another task's git while the agent still runs; the operator's
// own push address, noted before the run, stays, with a sandbox or without.
TEST_F(PlantedUnixTest, APushAddressOrGroupThatARunWroteIsNeverSentTo) {
  const GitRepo agents = GitRepo::CreateBare();
  const GitRepo operators = GitRepo::CreateBare();
  local_.Git({"config", "remote.origin.pushurl", operators.Path()});
  local_.Git({"config", "remote.agents.url", agents.Path()});
  const std::vector<std::string> checkouts{local_.Path()};
  for (const bool sandboxed : {false, true}) {
    SCOPED_TRACE(sandboxed ? "sandboxed" : "not sandboxed");
    const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts, {}, sandboxed);
    for (const auto& [key, value] : {std::pair{"remote.origin.pushurl", agents.Path()},
                                     std::pair{"remotes.origin", std::string("agents")},
                                     std::pair{"remote.origin.url", agents.Path()}}) {
      SCOPED_TRACE(key);
      local_.Git(
          {"config", key == std::string_view("remote.origin.url") ? "--replace-all" : "--add", key, value});
      EXPECT_THAT(ops_.PushBranch(ctx_, local_.Path(), "main"),
                  test::FailsWith(HasSubstr("changes where git sends it")));
      EXPECT_THAT(ops_.RunAt(ctx_, local_.Path(), {"fetch", "origin"}).Stderr,
                  HasSubstr("changes where git sends it"));
      ASSERT_THAT(watch.Undo(), Not(IsEmpty()));
    }
    const std::string branch = sandboxed ? "agent/t-2" : "agent/t-1";
    local_.Git({"checkout", "-q", "-b", branch});
    local_.Commit({{"b.txt", branch}});
    EXPECT_OK(ops_.PushBranch(ctx_, local_.Path(), branch));
    EXPECT_EQ(operators.Rev(branch), local_.Rev(branch));
  }
  // Once the runs have ended, a push address that the operator sets is the operator's.
  const GitRepo later = GitRepo::CreateBare();
  local_.Git({"config", "--replace-all", "remote.origin.pushurl", later.Path()});
  EXPECT_OK(ops_.PushBranch(ctx_, local_.Path(), "main"));
  EXPECT_EQ(later.Rev("main"), local_.Rev("main"));
  EXPECT_THAT(agents.Branches(), IsEmpty());
  EXPECT_THAT(origin_.Branches(), IsEmpty());
}

// With no run under way in the repository, nothing of its configuration is an agent's: a rewrite of where git
// sends that the operator set is obeyed by the panel's push and sync as plain git obeys it, before any run
// and after one, while one that a run adds is refused until the run is undone.
TEST_F(PlantedUnixTest, TheOperatorsOwnRewriteIsObeyedWhileNoRunIsUnderWay) {
  const GitRepo operators = GitRepo::CreateBare();
  const GitRepo agents = GitRepo::CreateBare();
  local_.Git({"config", fmt::format("url.{}.insteadOf", operators.Path()), origin_.Path()});
  const auto push = [&](std::string_view branch) {
    local_.Git({"checkout", "-q", "-b", std::string(branch)});
    return ops_.PushCurrentBranch(ctx_, local_.Path());
  };
  EXPECT_OK(push("before"));
  EXPECT_OK(ops_.SyncCurrentBranch(ctx_, local_.Path()));
  EXPECT_EQ(operators.Rev("before"), local_.Rev("before"));
  {
    const std::vector<std::string> checkouts{local_.Path()};
    const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts, {}, /*sandboxed=*/true);
    EXPECT_OK(push("during"));
    local_.Git({"config", fmt::format("url.{}.pushInsteadOf", agents.Path()), origin_.Path()});
    EXPECT_THAT(push("planted"), test::FailsWith(HasSubstr("changes where git sends it")));
    EXPECT_THAT(ops_.SyncCurrentBranch(ctx_, local_.Path()),
                test::FailsWith(HasSubstr("changes where git sends it")));
    ASSERT_THAT(watch.Undo(), Not(IsEmpty()));
  }
  EXPECT_OK(push("after"));
  EXPECT_EQ(operators.Rev("after"), local_.Rev("after"));
  EXPECT_THAT(agents.Branches(), IsEmpty());
  EXPECT_THAT(origin_.Branches(), IsEmpty());
}

// A branch's remote or push remote, or the default push remote, that a run sets to an address of its own
// sends the panel's push and sync, which name no remote, to the agent's folder; one that names a remote by
// its name, as the panel's own upstream does, and a command that names its remote, go on.
TEST_F(PlantedUnixTest, ABranchsRemoteThatARunPointsElsewhereIsNeverSentTo) {
  const GitRepo agents = GitRepo::CreateBare();
  agents.Git({"fetch", "-q", local_.Path(), "main:main"});
  local_.Git({"push", "-q", "--set-upstream", "origin", "main"});
  const std::vector<std::string> checkouts{local_.Path()};
  const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts, {}, /*sandboxed=*/true);
  for (const char* key : {"branch.main.pushRemote", "remote.pushDefault", "branch.main.remote"}) {
    SCOPED_TRACE(key);
    local_.Git({"config", key, agents.Path()});
    if (std::string_view(key) == "branch.main.remote") {
      EXPECT_THAT(ops_.PullLocalRepo(ctx_, local_.Path()),
                  test::FailsWith(HasSubstr("changes where git sends it")));
    } else {
      local_.Commit({{"b.txt", key}});
      EXPECT_THAT(ops_.PushCurrentBranch(ctx_, local_.Path()),
                  test::FailsWith(HasSubstr("changes where git sends it")));
    }
    EXPECT_OK(ops_.PushBranch(ctx_, local_.Path(), "main"));
    local_.Git({"config", "--unset", key});
  }
  local_.Git({"config", "branch.main.pushRemote", "origin"});
  local_.Commit({{"c.txt", "own"}});
  EXPECT_OK(ops_.PushCurrentBranch(ctx_, local_.Path()));
  EXPECT_EQ(origin_.Rev("main"), local_.Rev("main"));
  EXPECT_THAT(agents.Branches(), ::testing::ElementsAre("main"));
  EXPECT_NE(agents.Rev("main"), local_.Rev("main"));
}

// A replacement or a graft, which a run may write, would show the worker's git another object or another
// history than the store holds and a push sends.
TEST_F(PlantedUnixTest, ReplacementsAndGraftsShowTheWorkersGitNothingElse) {
  local_.Commit({{"b.txt", "real\n"}});
  const std::string real = local_.Rev("HEAD");
  const std::string clean = local_.Git({"hash-object", "-w", local_.Path(".gitattributes")});
  local_.Git({"replace", local_.Git({"rev-parse", "HEAD:b.txt"}), clean});
  local_.Git({"config", "core.useReplaceRefs", "true"});
  EXPECT_EQ(ops_.RunAt(ctx_, local_.Path(), {"show", "HEAD:b.txt"}).Stdout, "real\n");
  ASSERT_OK(os::WriteFile(local_.Path(".git/info/grafts"), real + "\n"));
  EXPECT_EQ(ops_.RunAt(ctx_, local_.Path(), {"rev-list", "--count", "HEAD"}).Answer(), "4");
  EXPECT_NE(local_.Git({"rev-list", "--count", "HEAD"}), "4") << "plain git follows both";
}

// The operator's signing program, which the operator's own configuration turns on, finds its keyring and
// its terminal as it does under plain git.
TEST_F(PlantedUnixTest, TheOperatorsSigningProgramFindsItsKeyring) {
  const std::string keyring = dir_.Mkdir("keyring");
  ASSERT_OK(os::WriteFile(path::Join(keyring, "pubring.kbx"), "keys"));
  const std::string gpg = dir_.Write(
      "gpg",
      "#!/bin/sh\n"
      "[ -f \"$GNUPGHOME/pubring.kbx\" ] && [ -n \"$GPG_TTY\" ] || { echo 'gpg: no keyring' >&2; exit 2; }\n"
      "cat > /dev/null\n"
      "printf '[GNUPG:] BEGIN_SIGNING\\n[GNUPG:] SIG_CREATED D 22 8 00 1 X\\n' >&2\n"
      "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nsigned\\n-----END PGP SIGNATURE-----\\n'\n");
  ASSERT_OK(os::Chmod(gpg, 0755));
  const std::string global =
      dir_.Write("gitconfig", fmt::format("[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = {}\n", gpg));
  const test::ScopedEnv own("GIT_CONFIG_GLOBAL", global);
  const test::ScopedEnv home("GNUPGHOME", keyring);
  const test::ScopedEnv tty("GPG_TTY", "/dev/pts/7");
  local_.Write("b.txt", "new\n");
  EXPECT_TRUE(Must(ops_.CommitPendingLocal(ctx_, local_.Path(), "work")));
  EXPECT_THAT(local_.Git({"cat-file", "commit", "HEAD"}), HasSubstr("gpgsig -----BEGIN PGP SIGNATURE-----"));
}

// A repository that an agent embeds, as a submodule or as a folder of its own, brings its own configuration,
// attributes and hooks, which git would read in a git of its own for each look at the checkout.
TEST_F(PlantedUnixTest, AnEmbeddedRepositoryRunsNothingOfItsOwn) {
  const GitRepo sub = GitRepo::Init(local_.Path("sub"));
  const std::string head = sub.Commit({{".gitattributes", "* filter=x diff=x\n"}, {"a.txt", "a\n"}});
  sub.Git({"config", "filter.x.clean", fmt::format("sh -c 'env > {}/sub-clean; cat' --", outside_)});
  sub.Git({"config", "core.fsmonitor", fmt::format("sh -c 'env > {}/sub-fsmonitor' --", outside_)});
  const GitRepo nested = GitRepo::Init(local_.Path("deep/nested"));
  nested.Commit({{".gitattributes", "* filter=y\n"}, {"n.txt", "n\n"}});
  nested.Git({"config", "filter.y.clean", fmt::format("sh -c 'env > {}/nested-clean; cat' --", outside_)});
  nested.Write("n.txt", "changed\n");
  local_.Write(".gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n");
  local_.Git({"update-index", "--add", "--cacheinfo", fmt::format("160000,{},sub", head)});
  sub.Write("b.txt", "untracked\n");
  sub.Write("a.txt", "changed\n");
  local_.Write("c.txt", "new\n");

  EXPECT_THAT(ops_.PendingChanges(ctx_, local_.Path()), Not(IsEmpty()));
  EXPECT_TRUE(Must(ops_.ReadWorkingStatus(ctx_, local_.Path())).Files.size() > 0);
  for (const Args& look : {Args{"diff", "--raw", "--numstat", "HEAD"}, Args{"diff-files"},
                           Args{"diff-index", "HEAD"}, Args{"status", "--porcelain=2"}}) {
    EXPECT_TRUE(ops_.RunAt(ctx_, local_.Path(), look).OK()) << look.front().Text;
  }
  EXPECT_TRUE(Must(ops_.CommitPendingLocal(ctx_, local_.Path(), "work")));

  EXPECT_THAT(Written(), IsEmpty());
  EXPECT_EQ(local_.Show("HEAD", "c.txt"), "new\n");
  // The nested repository is no part of the commit.
  EXPECT_THAT(local_.Git({"ls-tree", "-r", "--name-only", "HEAD"}), Not(HasSubstr("deep/")));
}

// Hooks stay off without a folder of their own, which the worker would leave behind in the machine's
// temporary folder at each start.
TEST_F(PlantedUnixTest, HooksStayOffWithoutAFolderInTheTemporaryFolder) {
  const test::TempDir temporary;
  const test::ScopedEnv own("TMPDIR", temporary.Path());
  Plant();
  local_.Write("b.txt", "new\n");
  EXPECT_TRUE(Must(ops_.CommitPendingLocal(ctx_, local_.Path(), "work")));
  EXPECT_THAT(Written(), IsEmpty());
  std::vector<std::string> left;
  for (const os::DirEntry& entry : Must(os::ReadDir(temporary.Path()))) left.push_back(entry.Name);
  EXPECT_THAT(left, IsEmpty());
}

TEST_F(PlantedUnixTest, OperatorsOwnProgramsStillRun) {
  // The operator's own configuration, which git reads before the repository's.
  const std::string global = dir_.Write("gitconfig", "[filter \"x\"]\n\tclean = tr a-z A-Z\n");
  const test::ScopedEnv own("GIT_CONFIG_GLOBAL", global);
  Plant();
  // An empty process command, which is what stands in for a planted one, would leave out the operator's clean
  // command as well: git cannot be told to forget a key.
  local_.Git({"config", "--unset", "filter.x.process"});
  local_.Write("c.t", "lower\n");
  EXPECT_TRUE(Must(ops_.CommitPendingLocal(ctx_, local_.Path(), "work")));
  EXPECT_EQ(local_.Show("HEAD", "c.t"), "LOWER\n");
  EXPECT_THAT(Written(), IsEmpty());
}

// The token of a hosted remote goes only to a server that proves to be the host, by the way that the
// operator's own configuration says: a repository's own settings neither turn the proof off nor send the
// traffic elsewhere.
TEST_F(PlantedUnixTest, TokenReachesOnlyTheHostThatTheOperatorTrusts) {
  // A server whose certificate no one vouches for, as one on the way would show.
  test::HttpFake impostor(test::HttpFake::kSelfSignedHttps);
  impostor.On("/", 401, "", {{"WWW-Authenticate", R"(Basic realm="git")"}});
  const std::string url = RememberRemoteAuth(impostor.URL("/acme/app.git"), "tok-51d2", "gitea");
  local_.Git({"remote", "add", "hosted", url});
  local_.Git({"config", "http.sslVerify", "false"});
  local_.Git({"config", fmt::format("http.{}.sslVerify", url), "false"});
  EXPECT_THAT(ops_.RunAt(ctx_, local_.Path(), {"fetch", "hosted"}).Stderr, HasSubstr("certificate"));
  EXPECT_EQ(impostor.Count(), 0u);
  RememberRemoteAuth(url, "", "gitea");

  // Each proxy that a repository can name, for a remote that would answer without one.
  test::HttpFake host;
  host.On("/", 404);
  test::HttpFake proxy;
  proxy.On("/", 404);
  local_.Git({"remote", "add", "plain", host.URL("/acme/app.git")});
  for (const std::string& key : {std::string("http.proxy"), fmt::format("http.{}.proxy", host.URL()),
                                 std::string("remote.plain.proxy")}) {
    SCOPED_TRACE(key);
    local_.Git({"config", key, proxy.URL()});
    EXPECT_FALSE(ops_.RunAt(ctx_, local_.Path(), {"fetch", "plain"}).OK());
    EXPECT_EQ(proxy.Count(), 0u);
    local_.Git({"config", "--unset", key});
  }
  EXPECT_EQ(host.Count(), 3u);

  // The operator's own proxy still serves, also in place of one that the repository names for the remote.
  const std::string global = dir_.Write("gitconfig", fmt::format("[http]\n\tproxy = {}\n", proxy.URL()));
  const test::ScopedEnv own("GIT_CONFIG_GLOBAL", global);
  local_.Git({"config", "remote.plain.proxy", ""});
  EXPECT_FALSE(ops_.RunAt(ctx_, local_.Path(), {"fetch", "plain"}).OK());
  EXPECT_EQ(proxy.Count(), 1u);
  EXPECT_EQ(host.Count(), 3u);
}

// The authorities and the key that a host's certificate is checked against, which a run names for a host that
// shows the run's own certificate: the worker's git sends the host's token by none of them. Where the
// operator names none, a command that talks to the remote is refused; where they do, theirs stand in for the
// run's. What the repository's own files set with no run under way, or before one began, is the operator's.
TEST_F(PlantedUnixTest, TheRunsOwnAuthorityOrKeyNeverVouchesForTheHost) {
  test::HttpFake behind;
  behind.On("/", 401, "", {{"WWW-Authenticate", R"(Basic realm="git")"}});
  const test::TlsRelay relay(behind.Port());
  const std::string authority = dir_.Write("authority.pem", relay.CertificatePem());
  // OpenSSL looks a folder's authorities up by the hash of their subject, GnuTLS reads every file.
  const std::string authorities = dir_.Mkdir("authorities");
  ASSERT_OK(os::WriteFile(path::Join(authorities, relay.SubjectHash() + ".0"), relay.CertificatePem()));
  const std::string url =
      RememberRemoteAuth(fmt::format("https://127.0.0.1:{}/acme/app.git", relay.Port()), "tok-51d2", "gitea");
  local_.Git({"remote", "add", "relay", url});
  const auto fetch = [&] { return ops_.RunAt(ctx_, local_.Path(), {"fetch", "relay"}); };
  const std::vector<std::string> checkouts{local_.Path()};

  for (const auto& [key, value] : {std::pair{std::string("http.sslCAInfo"), authority},
                                   std::pair{fmt::format("http.{}.sslCAInfo", url), authority},
                                   std::pair{std::string("http.sslCAPath"), authorities},
                                   std::pair{fmt::format("http.{}.sslCAPath", url), authorities}}) {
    SCOPED_TRACE(key);
    const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);
    local_.Git({"config", key, value});
    const GitResult fetched = fetch();
    EXPECT_FALSE(fetched.OK());
    EXPECT_THAT(fetched.Stderr, HasSubstr(fmt::format(
                                    "refusing to fetch: the repository's configuration names the authorities "
                                    "or key that the host's certificate is checked against ({})",
                                    ToLower(key))));
    EXPECT_EQ(behind.Count(), 0u);
    // A command that talks to no remote goes on.
    EXPECT_TRUE(ops_.RunAt(ctx_, local_.Path(), {"status", "--porcelain"}).OK());
    ASSERT_THAT(watch.Undo(), Not(IsEmpty()));
  }
  {
    // The operator trusts the authority and pins another key; the run pins the relay's own.
    const std::string pinning =
        dir_.Write("pinning", fmt::format("[http]\n\tsslCAInfo = {}\n\tpinnedPubkey = sha256//{}=\n",
                                          authority, std::string(43, 'A')));
    const test::ScopedEnv own("GIT_CONFIG_GLOBAL", pinning);
    const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);
    local_.Git({"config", "http.pinnedPubkey", relay.KeyPin()});
    EXPECT_FALSE(fetch().OK());
    EXPECT_EQ(behind.Count(), 0u);
    ASSERT_THAT(watch.Undo(), Not(IsEmpty()));
  }
  {
    // The operator's own authority serves in place of the run's.
    const std::string trusting = dir_.Write("trusting", fmt::format("[http]\n\tsslCAInfo = {}\n", authority));
    const test::ScopedEnv own("GIT_CONFIG_GLOBAL", trusting);
    const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts);
    local_.Git({"config", "http.sslCAInfo", dir_.Write("other.pem", "")});
    EXPECT_THAT(fetch().Stderr, Not(HasSubstr("certificate")));
    EXPECT_EQ(behind.Count(), 1u);
    ASSERT_THAT(watch.Undo(), Not(IsEmpty()));
  }

  // The operator's own authority in the repository's configuration: before any run, during one that began
  // after it was set, with a sandbox or without, and after the run.
  local_.Git({"config", "http.sslCAInfo", authority});
  EXPECT_THAT(fetch().Stderr, Not(HasSubstr("certificate")));
  EXPECT_EQ(behind.Count(), 2u);
  for (const bool sandboxed : {false, true}) {
    SCOPED_TRACE(sandboxed ? "sandboxed" : "not sandboxed");
    const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts, {}, sandboxed);
    EXPECT_THAT(fetch().Stderr, Not(HasSubstr("certificate")));
  }
  EXPECT_EQ(behind.Count(), 4u);
  EXPECT_THAT(fetch().Stderr, Not(HasSubstr("certificate")));
  EXPECT_EQ(behind.Count(), 5u);
  RememberRemoteAuth(url, "", "gitea");
}

// What a reading of the configuration found serves the next command while the files are as they were. An
// agent's rewrite in between, in place, of the same size and with the old modification time, is read again.
TEST_F(PlantedUnixTest, AProgramWrittenBetweenTwoCommandsNeverRuns) {
  // A key one letter off one that names a program.
  local_.Git({"config", "diff.x.textconx", fmt::format("sh -c 'env > {}/textconv' --", outside_)});
  local_.Write("a.t", "one\nmain\nthree\n");
  const std::string trace = dir_.Path("trace");
  const test::ScopedEnv traced("GIT_TRACE", trace);
  const auto readings = [&] { return CountOf(Must(os::ReadFile(trace)), "git config -z"); };
  const auto diff = [&] { return ops_.RunAt(ctx_, local_.Path(), {"diff"}); };
  // Past the time in which a change may leave a file's times as they were.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(diff().OK());
  ASSERT_TRUE(diff().OK());
  EXPECT_EQ(readings(), 1u);

  const std::string config = local_.Path(".git/config");
  const os::FileInfo was = Must(os::Stat(config));
  std::string planted = Must(os::ReadFile(config));
  planted.replace(planted.find("textconx"), 8, "textconv");
  ASSERT_OK(os::WriteFile(config, planted));
  ASSERT_OK(os::SetModTime(config, was.ModTime));
  const os::FileInfo is = Must(os::Stat(config));
  ASSERT_TRUE(is.IsSameFile(was) && is.Size == was.Size && is.ModTime == was.ModTime);
  const GitResult shown = diff();
  EXPECT_TRUE(shown.OK());
  EXPECT_THAT(shown.Stdout, HasSubstr("+three"));
  EXPECT_EQ(readings(), 2u);
  EXPECT_THAT(Written(), IsEmpty());
}

// A reading taken ahead, as before an agent runs, serves the commands after it as one of their own would,
// also where the worker's git runs with an environment of its own.
TEST_F(PlantedUnixTest, AReadingTakenAheadServesTheNextCommands) {
  Plant();
  local_.Write("a.t", "one\nmain\nthree\n");
  std::this_thread::sleep_for(50ms);
  for (const bool no_verify : {false, true}) {
    SCOPED_TRACE(no_verify ? "without TLS checks" : "with the process's environment");
    ops_.GitSSLNoVerify = no_verify;
    const std::string trace = dir_.Path(no_verify ? "trace-no-verify" : "trace");
    const test::ScopedEnv traced("GIT_TRACE", trace);
    const auto readings = [&] { return CountOf(Must(os::ReadFile(trace)), "git config -z"); };
    ops_.ReadConfigurationAhead(ctx_, local_.Path());
    EXPECT_EQ(readings(), 1u);
    for (int i = 0; i < 2; ++i)
      EXPECT_THAT(ops_.RunAt(ctx_, local_.Path(), {"diff"}).Stdout, HasSubstr("+three"));
    EXPECT_EQ(readings(), 1u);
  }
  EXPECT_THAT(Written(), IsEmpty());
}

// A worktree's "commondir" may step back out of a symbolic link with "..". Turning the link leads git to
// another repository, with a configuration of its own, while every file that it read before stays as it was.
TEST_F(PlantedUnixTest, ARepositoryThatALinkTurnsToIsReadAnew) {
  const std::string worktree = dir_.Path("task");
  local_.Git({"worktree", "add", "-q", "-b", "task", worktree, "main"});
  const std::string git_dir = local_.Path(".git/worktrees/task");
  const std::string link = path::Join(git_dir, "link");
  ASSERT_OK(os::Mkdir(path::Join(git_dir, "folder")));
  ASSERT_OK(os::Symlink(path::Join(git_dir, "folder"), link));
  ASSERT_OK(os::WriteFile(path::Join(git_dir, "commondir"), "link/../../..\n"));
  // The other repository shares the objects, and names a program.
  const GitRepo other = GitRepo::Init(path::Join(worktree, "other"));
  ASSERT_OK(os::WriteFile(other.Path(".git/objects/info/alternates"), local_.Path(".git/objects") + "\n"));
  other.Git({"config", "diff.x.textconv", fmt::format("sh -c 'env > {}/textconv' --", outside_)});
  GitRepo(worktree).Write("a.t", "one\nmain\nthree\n");
  const std::string trace = dir_.Path("trace");
  const test::ScopedEnv traced("GIT_TRACE", trace);
  const auto diff = [&] { return ops_.RunAt(ctx_, worktree, {"diff"}); };
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(diff().OK());
  ASSERT_TRUE(diff().OK());

  ASSERT_OK(os::MkdirAll(other.Path(".git/a/b/c")));
  ASSERT_OK(os::Remove(link));
  ASSERT_OK(os::Symlink(other.Path(".git/a/b/c"), link));
  EXPECT_THAT(diff().Stdout, HasSubstr("+three"));
  EXPECT_THAT(Written(), IsEmpty());
}

// What "git diff" in `folder` is given in place of the repository's own: its arguments and the settings that
// git takes from the environment.
std::vector<std::string> GivenInPlace(std::string_view folder, const proc::Env& env) {
  const auto hardened = Harden(Context::Background(), {"diff"}, folder, env);
  if (!hardened) {
    ADD_FAILURE() << hardened.error().Message();
    return {};
  }
  std::vector<std::string> given;
  for (const Arg& arg : hardened->Argv) given.push_back(arg.Text);
  const int64_t count = ParseInt(hardened->Env.Get("GIT_CONFIG_COUNT")).value_or(0);
  for (int64_t i = 0; i < count; ++i) {
    given.push_back(fmt::format("{}={}", hardened->Env.Get(fmt::format("GIT_CONFIG_KEY_{}", i)),
                                hardened->Env.Get(fmt::format("GIT_CONFIG_VALUE_{}", i))));
  }
  return given;
}

// A mirror, its worktree and the worktree as a run pins it read one configuration, and the reading kept of it
// gives a command in each the same: the operator's own hook and program as noted before the run, and in place
// of what the run planted, or of all after a sandboxed run, what starts nothing.
TEST_F(PlantedUnixTest, TheMirrorAndItsWorktreePinnedOrNotAreGivenTheSame) {
  local_.Git({"push", "-q", "origin", "main"});
  const GitRepo task = StartTask({"app", origin_.Path()});
  const GitRepo mirror(ops_.MirrorPath("app"));
  const std::string hooks = mirror.Path("hooks");
  ASSERT_OK(os::WriteFile(path::Join(hooks, "post-commit"), "#!/bin/sh\necho own\n", 0755));
  mirror.Git({"config", "filter.x.clean", "tr a-z A-Z"});
  const std::vector<std::string> checkouts{task.Path()};
  const GitFolderPin pin = GitFolderPin::Pin(ctx_, checkouts);
  const std::string trace = dir_.Path("trace");
  const test::ScopedEnv traced("GIT_TRACE", trace);
  const proc::Env env = ops_.GitEnv();
  proc::Env pinned = env;
  ASSERT_OK(ApplyPin(task.Path(), pinned));
  const auto plant = [&] {
    ASSERT_OK(os::WriteFile(path::Join(hooks, "pre-commit"),
                            fmt::format("#!/bin/sh\nenv > {}/hook\n", outside_), 0755));
    for (const char* key : {"core.fsmonitor", "filter.x.clean", "diff.x.textconv"})
      mirror.Git({"config", key, fmt::format("sh -c 'env > {}/{}; exit 1' --", outside_, key)});
  };
  const struct {
    std::string Name;
    bool Plants = false;
    bool Sandboxed = false;
    std::vector<std::string> Given;
    std::string Shown;  // By "git diff" in the pinned worktree, once the file holds the case's name.
  } cases[] = {
      {"the operator's own", false, false, {"core.hooksPath=" + hooks}, "+THE OPERATOR'S OWN\n"},
      {"planted",
       true,
       false,
       {"core.hooksPath=" + NoHooksFolder(), "filter.x.clean=", "--no-textconv"},
       "+planted\n"},
      {"after a sandboxed run",
       false,
       true,
       {"core.hooksPath=" + NoHooksFolder(), "filter.x.clean="},
       "+after a sandboxed run\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const GitFolderWatch watch = GitFolderWatch::Begin(ctx_, checkouts, {}, c.Sandboxed);
    if (c.Plants) plant();
    // Past the time in which a change may leave a file's times as they were, so that the reading is kept.
    std::this_thread::sleep_for(50ms);
    const auto readings = [&] {
      return os::Exists(trace) ? CountOf(Must(os::ReadFile(trace)), "git config -z --show-scope") : 0;
    };
    const size_t before = readings();
    const std::vector<std::string> given[] = {
        GivenInPlace(mirror.Path(), env), GivenInPlace(task.Path(), env), GivenInPlace(task.Path(), pinned)};
    EXPECT_EQ(readings() - before, 1u);
    EXPECT_EQ(given[1], given[0]);
    EXPECT_EQ(given[2], given[0]);
    for (const std::string& expected : c.Given) EXPECT_THAT(given[0], Contains(expected));
    EXPECT_THAT(given[0], Contains("core.fsmonitor=false"));
    if (!c.Plants && !c.Sandboxed) EXPECT_THAT(given[0], Not(Contains(HasSubstr("filter.x.clean"))));
    task.Write("a.t", c.Name + "\n");
    EXPECT_THAT(ops_.RunAt(ctx_, task.Path(), {"diff"}).Stdout, HasSubstr(c.Shown));
    static_cast<void>(watch.Undo());
  }
  EXPECT_THAT(Written(), IsEmpty());
}

// Another file's entries may depend on the branch, so a configuration that includes one is read each time.
TEST_F(PlantedUnixTest, AConfigurationThatIncludesAnotherIsReadForEachCommand) {
  local_.Git({"config", "include.path", dir_.Write("included", "[core]\n\tpager = cat\n")});
  const std::string trace = dir_.Path("trace");
  const test::ScopedEnv traced("GIT_TRACE", trace);
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ops_.RunAt(ctx_, local_.Path(), {"diff"}).OK());
  EXPECT_EQ(CountOf(Must(os::ReadFile(trace)), "git config -z"), 2u);
}

TEST(GitEnvironmentUnixTest, HoldsWhatGitNeedsAndNoSecret) {
  test::ScopedEnv env;
  for (const char* secret : {"INTERNAL_API_TOKEN", "VAULT_ENCRYPTION_KEY", "DATABASE_URL", "GITHUB_TOKEN",
                             "ANTHROPIC_API_KEY", "GIT_DIR", "QUORVANTELISK_ROOT"}) {
    env.Set(secret, "secret-value-7f3a");
  }
  env.Set("LC_ALL", "C.UTF-8");
  env.Set("https_proxy", "http://127.0.0.1:9");
  env.Set("GNUPGHOME", "/keys");
  // What git itself starts gets the same, as an alias shows.
  const GitResult shown = RunGit(Context::Background(), {"-c", "alias.env=!env", "env"});
  ASSERT_TRUE(shown.OK()) << shown.Message();
  EXPECT_THAT(shown.Stdout,
              AllOf(Not(HasSubstr("secret-value-7f3a")), HasSubstr("\nPATH="), HasSubstr("\nHOME="),
                    HasSubstr("\nLC_ALL=C.UTF-8"), HasSubstr("\nhttps_proxy=http://127.0.0.1:9"),
                    HasSubstr("\nGNUPGHOME=/keys"), HasSubstr("\nGIT_NO_REPLACE_OBJECTS=1"),
                    HasSubstr("GIT_TERMINAL_PROMPT=0")));
}

}  // namespace
}  // namespace qv::gitops
