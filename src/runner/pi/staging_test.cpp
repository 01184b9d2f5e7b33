#include "runner/pi/staging.h"

#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "support/git_repo.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"
#include "support/swapped_entry.h"
#include "vault/testing.h"

namespace qv::runner {
namespace {

using test::FailsWith;
using test::Script;
using ::testing::StartsWith;

constexpr std::string_view kSource = "npm:@acme/tool@1.2.3";
const std::string kInstall =
    "install --ignore-scripts --allow-git=none --omit=dev --legacy-peer-deps --no-audit --no-fund "
    "--no-update-notifier --save-exact";

class PiStagingTest : public ::testing::Test {
 protected:
  PiStagingTest() {
    agent_.Install("npm");
    agent_.PutOnPath();
  }

  // Counts every entry in the parent folder, so a staging folder left behind shows up as well as a
  // finished package. The parent must exist already.
  static size_t PackageFolders() {
    return test::Must(os::ReadDir(path::Dir(vendors::PiPackageDir(kSource)))).size();
  }

  const Context ctx_ = Context::Background();
  test::ScopedConfig config_;
  test::ScopedSecrets secrets_{{{"global/K", "s3cr3t-value"}}};
  test::ScriptedAgent agent_;
};

TEST_F(PiStagingTest, NpmPackageIsFetchedOnceWithoutScriptsOrWorkerSecrets) {
  config_.SetEnv("INTERNAL_API_TOKEN", "worker-token");
  // The script has to create the package's folder, because staging checks for it after npm
  // succeeds.
  agent_.Always(Script().Write("node_modules/@acme/tool/index.js", ""));
  // Either call may win the lock; the other must find the package staged, which is why one npm
  // call is expected in all.
  auto other = std::async(std::launch::async, [&] { return StagePiPackage(ctx_, kSource); });
  EXPECT_OK(StagePiPackage(ctx_, kSource));
  EXPECT_OK(other.get());

  ASSERT_EQ(agent_.Calls().size(), 1u);
  const test::AgentCall npm = agent_.Calls()[0];
  EXPECT_EQ(Join(npm.Args, " "), kInstall + " @acme/tool@1.2.3");
  EXPECT_EQ(npm.Env.at("npm_config_ignore_scripts"), "true");
  EXPECT_FALSE(npm.Env.contains("INTERNAL_API_TOKEN"));
  EXPECT_TRUE(vendors::PiPackageStaged(kSource));
  EXPECT_EQ(PackageFolders(), 1u);
}

TEST_F(PiStagingTest, FailureLeavesNoFolderAndShowsNoSecret) {
  // Refused while the source is parsed, before npm or a folder is involved.
  EXPECT_THAT(StagePiPackage(ctx_, "npm:tool@latest"),
              FailsWith(StartsWith(R"("npm:tool@latest" must be )")));
  // A folder without the staged mark does not count as a package: npm still runs, and the count of
  // 0 at the end shows that the old folder was cleared.
  ASSERT_OK(os::MkdirAll(vendors::PiPackageDir(kSource)));
  // The first run fails with a secret in its output, the second succeeds but installs nothing.
  agent_.Once(Script().PrintErr("s3cr3t-value" + Repeat("x", 795) + "\n").Exit(1)).Once(Script());
  EXPECT_THAT(StagePiPackage(ctx_, kSource),
              FailsWith("npm install failed (exit 1): al/K]" + Repeat("x", 795)));
  EXPECT_THAT(StagePiPackage(ctx_, kSource),
              FailsWith(R"("npm:@acme/tool@1.2.3" is missing after its installation)"));
  EXPECT_EQ(PackageFolders(), 0u);
}

class PiStagingUnixTest : public PiStagingTest {};

TEST_F(PiStagingUnixTest, GitPackageIsItsCommitWithoutItsOwnSettings) {
  const test::GitRepo repo = test::GitRepo::Create({{".npmrc", "git=evil"}, {"index.js", ""}});
  const std::string prefix = "git:git.invalid/acme/tool@";
  const std::string plain = prefix + repo.Rev();
  // Each commit builds on the one before, so the three sources differ only in their commit and
  // each gets a folder of its own.
  const std::string dependent = prefix + repo.Commit({{"package.json", R"({"dependencies": {"x": "1"}})"}});
  const std::string broken = prefix + repo.Commit({{"package.json", "{"}});
  const auto stage = [&](std::string_view source) {
    return StagePiPackage(ctx_, source, [&](const vendors::PiPackageSource& package) {
      EXPECT_EQ(PiCloneURL(package), "https://git.invalid/acme/tool");
      return repo.Path();
    });
  };
  EXPECT_THAT(stage(plain), FailsWith(StartsWith("git clone failed (exit 128): ")))
      << "only https is allowed";

  // Git puts this variable above the protocol settings on its command line, which lets the local
  // path through from here on.
  const test::ScopedEnv env("GIT_ALLOW_PROTOCOL", "file");
  EXPECT_OK(stage(plain));
  EXPECT_THAT(
      Transform(test::Must(os::ReadDir(test::Must(vendors::PiPackageEntry(plain)))), &os::DirEntry::Name),
      ::testing::ElementsAre("index.js"));
  // Without a manifest there is nothing to install, so npm is not started.
  EXPECT_TRUE(agent_.Calls().empty());

  // This npm writes nothing, yet staging succeeds since the clone already supplies the package's
  // folder.
  agent_.Always(Script());
  EXPECT_OK(stage(dependent));
  EXPECT_EQ(Join(agent_.Calls().at(0).Args, " "), kInstall);
  EXPECT_EQ(path::Base(agent_.Calls().at(0).WorkDir), "repo");
  EXPECT_THAT(stage(broken), FailsWith(StartsWith("the package's package.json does not decode: ")));
  // Forty zeros have the form of a commit but name none in the repository, so the clone works and
  // the checkout fails.
  EXPECT_THAT(stage(prefix + Repeat("0", 40)), FailsWith(StartsWith("git checkout failed (exit ")));
  // Only the plain and the dependent package remain; the failed ones left nothing.
  EXPECT_EQ(PackageFolders(), 2u);
}

// A downloaded repository may hold links, which lead anywhere on this host: to a file outside, or to a pipe,
// which a reader would wait on for good.
TEST_F(PiStagingUnixTest, AManifestThatIsALinkIsRefusedUnread) {
  const test::TempDir outside;
  const std::string dependent = R"({"dependencies": {"x": "1"}})";
  const test::FedPipe pipe(outside.Path("pipe"), dependent);
  const test::ScopedEnv env("GIT_ALLOW_PROTOCOL", "file");
  agent_.Always(Script());
  // Both targets hold a manifest with a dependency, so following either link would lead to an npm
  // run.
  for (const std::string& target : {outside.Write("package.json", dependent), pipe.Path()}) {
    const test::GitRepo repo = test::GitRepo::Create({{"index.js", ""}});
    ASSERT_OK(os::Symlink(target, repo.Path("package.json")));
    // The commit names no files of its own and takes up the link just made in the working tree.
    const std::string source = "git:git.invalid/acme/tool@" + repo.Commit({});
    EXPECT_THAT(StagePiPackage(ctx_, source, [&](const vendors::PiPackageSource&) { return repo.Path(); }),
                FailsWith("the package's package.json is not a regular file"))
        << target;
    EXPECT_FALSE(vendors::PiPackageStaged(source));
  }
  EXPECT_TRUE(agent_.Calls().empty()) << "npm reads the manifest through the link";
  // Nothing was taken from the pipe, so the link was refused by its kind and not after a read.
  EXPECT_EQ(pipe.Fed(), 0);
  EXPECT_EQ(PackageFolders(), 0u);
}

}  // namespace
}  // namespace qv::runner
