/*
 * Runs the Installer against a scripted npm and a fake release service, with temporary directories
 * in place of the real PATH and install directory. The fixture collects the events and the log,
 * since Ensure itself returns only whether the program is available. The npm tests cover
 * concurrency, the environment npm gets, remembered failures and refusals; the Antigravity tests
 * build a real archive and manifest and then spoil one thing at a time.
 */
#include "backends/cliinstall/cliinstall.h"

#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/vendors/registry.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/archive/gzip.h"
#include "platform/archive/writer.h"
#include "platform/config/testing.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"
#include "vault/testing.h"

namespace qv::cliinstall {
namespace {

using test::Must;
using test::Script;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Members are built in the order of their declaration, and later ones use earlier ones: `config_`
// needs the path of `dir_`, and `installer_` needs the address of `releases_`.
class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() {
    npm_.Install("npm", tools_.Path());
    // PATH is replaced rather than extended, so an npm or an agent program installed on the
    // machine cannot be found by accident.
    env_.Set("PATH", tools_.Path());
  }

  bool Ensure(std::string_view vendor, const Context& ctx = Context::Background()) {
    return installer_.Ensure(ctx, vendors::Get(vendor),
                             [this](const Context&, std::string_view kind, const json::Object& payload) {
                               // Events are kept by kind, so a second one of the same kind
                               // replaces the first.
                               events_.Lock()->Set(kind, payload);
                             });
  }

  json::Value Event(std::string_view kind) const { return events_.Copy()[kind]; }
  std::string Failure() const { return Event("agent_cli_install_failed")["error"].String(); }
  std::string Bin() const { return dir_.Path("bin"); }

  test::TempDir dir_;
  test::TempDir tools_;
  // The spaces around the version show that a pin is trimmed before npm sees it.
  test::ScopedConfig config_{{"AGENT_CLI_DIR", dir_.Path()}, {"CODEX_VERSION", " 1.2.3 "}};
  test::ScopedEnv env_;
  test::ScriptedAgent npm_;
  test::LogCapture log_;
  test::HttpFake releases_;
  Installer installer_{releases_.URL()};
  Guarded<json::Object> events_;
};

TEST_F(InstallerTest, ConcurrentCallersInstallOnce) {
  npm_.Always({.Contains = "globalconfig"}, Script().Print("/machine/etc/npmrc\n"))
      .Always({.Contains = "install"}, Script().Signal("started").AwaitRelease("done"))
      .Always(Script().Exit(1));
  std::jthread first([&] { EXPECT_TRUE(Ensure("openai")); });
  npm_.AwaitSignal("started");
  // The first caller still has the turn, so this one runs out of time waiting. It must not leave a
  // remembered failure, or the second caller below would be refused.
  EXPECT_FALSE(Ensure("openai", Context::Background().WithTimeout(1ms)));
  EXPECT_TRUE(log_.Contains("CLI install wait abandoned"));
  std::jthread second([&] { EXPECT_TRUE(Ensure("openai")); });
  // As another process would: it shares only the lock file.
  std::jthread other(
      [&] { EXPECT_TRUE(Installer("").Ensure(Context::Background(), vendors::Get("openai"))); });
  // The two announcements come from `first` and `other`, each the first in line at its own
  // Installer. `second` waits behind `first` and finds the program there when its turn comes, so
  // it never announces.
  EXPECT_TRUE(test::Eventually([&] { return CountOf(log_.Text(), "CLI not present") == 2; }));
  // The program is put in place while npm is still held back, so it is there as soon as the
  // install is let go.
  const std::string program = npm_.Install("codex", dir_.Mkdir("bin"));
  npm_.Release("done");
  for (std::jthread* thread : {&first, &second, &other}) thread->join();

  const auto calls = npm_.Calls();
  // All three calls belong to the first caller. `other` gets the lock file only afterwards, sees
  // the program and runs no npm of its own.
  ASSERT_EQ(calls.size(), 3);
  EXPECT_THAT(calls[0].Args, ElementsAre("config", "get", "globalconfig"));
  EXPECT_THAT(calls[1].Args, ElementsAre("install", "-g", "@openai/codex@1.2.3"));
  EXPECT_EQ(calls[1].Env.at("npm_config_prefix"), dir_.Path());
  EXPECT_EQ(calls[1].Env.at("npm_config_cache"), dir_.Path(".npm-cache"));
  // The prefix would otherwise take the machine's settings of npm (a proxy, say) with it.
  EXPECT_EQ(calls[1].Env.at("npm_config_globalconfig"), "/machine/etc/npmrc");
  EXPECT_THAT(calls[2].Args, ElementsAre("cache", "clean", "--force"));
  EXPECT_EQ(Event("agent_cli_installing"), (json::Object{{"vendor", "openai"},
                                                         {"binary", "codex"},
                                                         {"version", "1.2.3"},
                                                         {"approx_mb", 259},
                                                         {"dir", dir_.Path()}}));
  EXPECT_TRUE(path::Equal(Event("agent_cli_installed")["path"].String(), program));
}

// A newer Node.js ahead of npm on PATH, as the one kept for Pi is, would have npm look for the machine's
// settings under that Node.js's own folder, where there are none.
TEST_F(InstallerTest, TheMachinesSettingsAreAskedOfTheNodeBesideNpm) {
  const std::string_view separator = os::kWindows ? ";" : ":";
  const test::TempDir newer_node;
  // The directory in front is empty, so npm is still found in `tools_`, but its folder is no
  // longer first on PATH.
  env_.Set("PATH", fmt::format("{}{}{}", newer_node.Path(), separator, tools_.Path()));
  npm_.Always({.Contains = "globalconfig"}, Script().Print("/usr/etc/npmrc\n")).Always(Script());
  EXPECT_FALSE(Ensure("openai")) << "the stand-in installs nothing";

  const auto asked = npm_.Calls({.Contains = "globalconfig"});
  ASSERT_EQ(asked.size(), 1);
  EXPECT_THAT(asked[0].Env.at("PATH"), StartsWith(fmt::format("{}{}", tools_.Path(), separator)));
  const auto installs = npm_.Calls({.Contains = "install -g"});
  ASSERT_EQ(installs.size(), 1);
  EXPECT_EQ(installs[0].Env.at("npm_config_globalconfig"), "/usr/etc/npmrc");
  EXPECT_THAT(installs[0].Env.at("PATH"), StartsWith(newer_node.Path())) << "the install runs as before";
}

TEST_F(InstallerTest, AFailureIsRememberedButACancelIsNot) {
  const test::ScopedSecrets secrets({{"global/TOKEN", "s3cr3t-value"}});
  // Only the first install hangs. Every other call, including the question for the machine's
  // settings, prints the secret and exits with 3.
  npm_.Once({.Contains = "install -g"}, Script().Signal("started").Hang())
      .Always(Script().PrintErr("denied s3cr3t-value\n").Exit(3));
  {
    const CancelScope run = Context::Background().WithCancel();
    // Declared after `run`, this thread is joined before the scope is destroyed and before the
    // check that follows the block.
    const std::jthread caller([&] { EXPECT_FALSE(Ensure("openai", run)); });
    npm_.AwaitSignal("started");
    run.Cancel();
  }
  // A cancelled install sends no failure event, and the lookup of an absent event reads as an
  // empty text.
  EXPECT_EQ(Failure(), "");

  EXPECT_FALSE(Ensure("openai"));
  // The secret's value is replaced by its name before the reason reaches the event.
  EXPECT_EQ(Failure(), "npm install @openai/codex@1.2.3 failed (exit 3): denied [global/TOKEN]");
  EXPECT_FALSE(Ensure("openai"));
  EXPECT_TRUE(log_.Contains("CLI install already failed this process, not retrying"));
  EXPECT_FALSE(npm_.Calls().back().Env.contains("npm_config_globalconfig")) << "npm could not tell";
  // One install was cancelled and one failed. The third call to Ensure stopped at the remembered
  // failure without running npm.
  EXPECT_EQ(npm_.Calls({.Contains = "install -g"}).size(), 2);
}

TEST_F(InstallerTest, AnInstallThatLeavesNoProgramFails) {
  // Every npm call succeeds without creating a program, which is the one way to reach a failure
  // after a good install.
  npm_.Always(Script());
  EXPECT_FALSE(Ensure("anthropic"));
  EXPECT_THAT(Failure(),
              HasSubstr("claude installed into " + Bin() + " but is still not on the worker's PATH"));
}

TEST_F(InstallerTest, LeavesOverridesAndDisabledInstallsAlone) {
  config_.Set("CODEX_BIN", dir_.Path("elsewhere"));
  EXPECT_FALSE(Ensure("openai"));
  EXPECT_TRUE(log_.Contains("CLI is a deployment override"));
  config_.Set("AGENT_CLI_AUTO_INSTALL", "false");
  EXPECT_FALSE(Ensure("anthropic"));
  EXPECT_TRUE(log_.Contains("auto-install is disabled"));
  EXPECT_THAT(npm_.Calls(), IsEmpty());
}

class AntigravityInstallTest : public InstallerTest {
 protected:
  // Serves a release that is valid except for `changes`, which are merged over the manifest.
  // README comes first in the archive, so the reader has to skip an entry, and the digest is in
  // capitals, so it has to be brought to lower case.
  void Publish(const archive::Entry& member, const json::Object& changes = {}) {
    std::string tar_gz;
    archive::GzipWriter gzip(archive::ToString(tar_gz));
    archive::Writer tar(archive::Format::kTar, gzip.Input());
    Must(tar.Add({.Name = "README"}, "words"));
    Must(tar.Add(member, member.Type == os::FileType::kRegular ? "program" : ""));
    // The tar must be closed before the gzip around it, as closing it may still write to the
    // stream.
    Must(tar.Close());
    Must(gzip.Close());
    json::Object manifest{{"version", "2.0"},
                          {"url", releases_.URL("/agy.tgz")},
                          {"sha512", ToUpper(crypto::Sha512Hex(tar_gz))}};
    manifest.Merge(changes);
    releases_.On(fmt::format("GET /manifests/{}_amd64.json", os::kName), 200, json::Encode(manifest));
    releases_.On("GET /agy.tgz", 200, tar_gz);
  }
};

TEST_F(AntigravityInstallTest, InstallsTheVerifiedProgram) {
  Publish({.Name = "antigravity"});
  EXPECT_TRUE(Ensure("google"));
  EXPECT_EQ(dir_.Read(fmt::format("bin/agy{}", os::kExeSuffix)), "program");
  // Without a pin there is no version to name before the manifest has been read.
  EXPECT_EQ(Event("agent_cli_installing")["version"].String(), "channel-current");
}

TEST_F(AntigravityInstallTest, ABadReleaseInstallsNothing) {
  // The pin equals the version that Publish serves, so a case gets past the version check unless
  // it changes the version itself.
  config_.Set("AGY_VERSION", "2.0");
  const struct {
    json::Object Manifest;
    std::string Want;
    archive::Entry Member = {.Name = "antigravity"};
  } cases[] = {
      {{{"sha512", Repeat("ab", 64)}},
       "checksum mismatch — refusing to install (expected abababababababab…, got "},
      {{{"sha512", " "}}, "could not parse the Antigravity release manifest"},
      {{{"version", "2.1"}}, "AGY_VERSION=2.0 is pinned but the release channel serves 2.1."},
      {{{"url", releases_.URL("/gone")}}, "archive fetch failed: HTTP 404"},
      {{}, "archive member 'antigravity' not found", {.Name = "sub/antigravity"}},
      {{},
       "archive member 'antigravity' not found",
       {.Name = "antigravity", .Type = os::FileType::kSymlink, .LinkTarget = "README"}},
  };
  // "ab" 64 times makes 128 hex digits, the length of a real SHA-512, and the message quotes the
  // first 16 of them.
  for (const auto& c : cases) {
    Publish(c.Member, c.Manifest);
    const test::LogCapture log;
    // A new Installer for each case, because a remembered failure would refuse all cases after the
    // first.
    EXPECT_FALSE(Installer(releases_.URL()).Ensure(Context::Background(), vendors::Get("google")));
    EXPECT_THAT(log.Text(), HasSubstr(c.Want));
    // The directory may exist, since unpacking makes it before looking through the archive, but it
    // must hold nothing, not even the temporary file.
    EXPECT_TRUE(!os::Exists(Bin()) || Must(os::ReadDir(Bin())).empty()) << c.Want;
  }
}

}  // namespace
}  // namespace qv::cliinstall
