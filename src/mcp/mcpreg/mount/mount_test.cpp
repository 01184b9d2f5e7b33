/*
 * Calls Prepare with requests of several kinds and compares the files, arguments, variables,
 * events and prompt notes that come out. The main fixture passes its servers in the request and
 * replaces discovery with a lambda, so it needs neither a registry nor a network. The budget test
 * runs child processes under a fake clock, and the registry fixture joins a test database to a
 * fake MCP server to follow caching, holds and failures. Much of the output is compared as whole
 * strings, so a change in wording, key order or sorting shows up here.
 */
#include "mcp/mcpreg/mount/mount.h"

#include <future>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "base/text.h"
#include "mcp/mcpreg/review/review.h"
#include "mcp/mcpreg/store/store.h"
#include "mcp/testing.h"
#include "os/fs.h"
#include "os/process_table.h"
#include "support/database.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"
#include "vault/testing.h"

namespace qv::mcpreg {
namespace {

using test::Must;
using test::ReadTool;
using test::WriteTool;
using testing::ElementsAre;
using testing::EndsWith;
using testing::Pair;

// Type and payload become one string, so a single ElementsAre checks the kind, the content and the
// order of the events.
std::vector<std::string> EventsOf(const Mount& mount) {
  return Transform(mount.Events,
                   [](const Event& event) { return event.Type + ' ' + json::Encode(event.Payload); });
}

// Two servers whose secrets would share a variable, each with a tool to read and one to destroy.
class McpMountTest : public testing::Test {
 protected:
  // The vendor stays in request_, as does whatever else a test has changed there, so later calls
  // in the same test build on earlier ones.
  Mount For(std::string vendor) {
    request_.Vendor = std::move(vendor);
    return Must(Prepare(Context::Background(), request_));
  }

  test::ScopedSecrets secrets_;
  test::TempDir dir_;
  // Has to stay below dir_, because members are initialised in the order of declaration and these
  // defaults call dir_.Path. The resolver strips "global/": "global/first-secret" gives
  // "first-secret", while "global/" alone leaves nothing and counts as a missing secret.
  Request request_{
      .TaskKey = "a/B-1",
      .LogDir = dir_.Path("logs"),
      .Resolve = [](const Context&, std::string_view ref) { return NilIfEmpty(TrimPrefix(ref, "global/")); },
      .Rediscover = [](const Context&,
                       const Server&) { return test::Listing({ReadTool("get"), WriteTool("drop.it")}); },
      .Home = dir_.Path("home"),
      .Servers = std::vector<RunServer>{{{.Name = "git",
                                          .Transport = "http",
                                          .URL = "https://g/\"",
                                          .Headers = {{"Hub-Token", "global/first-secret"}}}},
                                        {{.Name = "git_hub",
                                          .Transport = "stdio",
                                          .Command = "run",
                                          .Env = {{"Token", "global/second-secret"}}}}}};
};
using McpMountUnixTest = McpMountTest;

TEST_F(McpMountTest, ClaudeGetsAPrivateFileThatNamesEachSecretApart) {
  // The slash in the key "a/B-1" becomes an underscore, or the name would point into a subfolder.
  const std::string file = dir_.Path("logs/a_B-1.mcp.json");
  {
    const Mount mount = For("anthropic");
    EXPECT_EQ(mount.ConfigPath, file);
    // Keys come out sorted: RenderClaude sets url before type and headers, yet headers is first
    // here.
    EXPECT_EQ(
        Must(os::ReadFile(file)),
        R"({"mcpServers":{"git":{"headers":{"Hub-Token":"${QVK_MCP_GIT_HUB_TOKEN}"},"type":"http","url":"https://g/\""},)"
        R"("git_hub":{"args":[],"command":"run","env":{"Token":"${QVK_MCP_GIT_HUB_TOKEN_2}"},"type":"stdio"}}})");
    EXPECT_EQ(Must(os::Permissions(file)), os::kPrivateFile);
    // "git" with "Hub-Token" and "git_hub" with "Token" both lead to QVK_MCP_GIT_HUB_TOKEN. The
    // values differ, so the second one gets "_2".
    EXPECT_THAT(mount.Env, ElementsAre(Pair("QVK_MCP_GIT_HUB_TOKEN", "first-secret"),
                                       Pair("QVK_MCP_GIT_HUB_TOKEN_2", "second-secret")));
    // The dot of "drop.it" turns into an underscore in the full tool name.
    EXPECT_THAT(mount.Disallowed, ElementsAre("mcp__git__drop_it", "mcp__git_hub__drop_it"));
    EXPECT_THAT(mount.PromptNote, EndsWith("actually needs.\n- git: get\n- git_hub: get"));
    EXPECT_THAT(
        EventsOf(mount),
        ElementsAre(
            R"(mcp_servers_mounted {"read_only":false,"servers":[{"allowed":["get"],"denied_count":1,"server":"git"},)"
            R"({"allowed":["get"],"denied_count":1,"server":"git_hub"}],"vendor":"anthropic"})"));
    // Prepare must have made both values known to the redactor, or they could reach a log in plain
    // text.
    EXPECT_EQ(vault::Redact("first-secret second-secret").Count, 2);
  }
  // The mount went out of scope with the block above, and its Scratch took the file along.
  EXPECT_FALSE(os::Exists(file));

  request_.Mode = kModeNone;
  // The temporary Mount lives until the end of the full expression, so its file still exists while
  // it is read.
  EXPECT_EQ(Must(os::ReadFile(For("anthropic").ConfigPath)), R"({"mcpServers":{}})");
}

TEST_F(McpMountTest, RunsWithTheSameKeyDoNotShareAFile) {
  // Both mounts are alive at once, so the second finds the plain "<key>.mcp.json" taken and must
  // choose another name.
  Mount first = For("anthropic");
  request_.Mode = kModeNone;
  Mount second = For("anthropic");
  EXPECT_THAT(Must(os::ReadFile(first.ConfigPath)), testing::HasSubstr("git_hub"));
  // Cleaning up the first must leave the file of the second in place, as two agents may run for
  // one task.
  first.Cleanup();
  EXPECT_EQ(Must(os::ReadFile(second.ConfigPath)), R"({"mcpServers":{}})");
  EXPECT_EQ(Must(os::Permissions(second.ConfigPath)), os::kPrivateFile);
  second.Cleanup();
  EXPECT_TRUE(Must(os::ReadDir(request_.LogDir)).empty());
}

TEST_F(McpMountTest, CodexSwitchesOffTheHostsServersAndRefusesWhatItCannotTake) {
  // Shares its name with one of the host's servers below, which is one of the two grounds for a
  // refusal. The other is git_hub, a stdio server with a secret.
  request_.Servers->push_back({{.Name = "docs", .Transport = "stdio", .Command = "x"}});
  request_.Servers->push_back(
      {{.Name = "plain", .Transport = "stdio", .Command = "a\tb", .Args = {"c\\", "d"}}});
  request_.CodexHostServers = [](const Context&) { return std::vector<std::string>{"my own", "docs"}; };
  const Mount mount = For("openai");
  EXPECT_EQ(
      Join(mount.ExtraArgs, " "),
      R"(-c mcp_servers.docs.enabled=false -c mcp_servers."my own".enabled=false )"
      R"(-c mcp_servers.git.url="https://g/\"" -c mcp_servers.git.env_http_headers={"Hub-Token"="QVK_MCP_GIT_HUB_TOKEN"} )"
      R"(-c mcp_servers.git.enabled_tools=["get"] -c mcp_servers.plain.command="a\u0009b" )"
      R"(-c mcp_servers.plain.args=["c\\","d"] -c mcp_servers.plain.enabled_tools=["get"])");
  // git_hub was refused before its secret got a variable, so only the one of git is handed to the
  // process.
  EXPECT_THAT(mount.Env, ElementsAre(Pair("QVK_MCP_GIT_HUB_TOKEN", "first-secret")));
  EXPECT_THAT(mount.PromptNote,
              EndsWith("way):\n- docs: not supported by this agent\n- git_hub: not supported by this agent"));
  // "get" would be allowed on its own, but a refused server has all its tools moved to the denied
  // ones.
  EXPECT_TRUE(mount.Tools.Denied.contains("mcp__docs__get"));
}

TEST_F(McpMountTest, NothingIsMountedWhereItCannotBeDoneSafely) {
  // git_hub is now meant for another vendor, so it drops out without an event and only git is
  // reported below.
  request_.Servers->back().Server.Vendors = {"anthropic"};
  EXPECT_THAT(
      EventsOf(For("pi")),
      ElementsAre(
          R"(mcp_unsupported_vendor {"reason":"this agent CLI cannot mount MCP servers","server":"git"})"));

  request_.CodexHostServers = [](const Context&) { return Error("bad first-secret"); };
  // The JSON is left open after the reason, since the two cases below end differently. The secret
  // in the error text must come out redacted.
  const std::string lead = R"(mcp_unsupported_vendor {"reason":"codex host servers could not be listed, )"
                           R"(so they cannot be switched off: bad [vault:secret]",)";
  EXPECT_THAT(EventsOf(For("openai")), ElementsAre(lead + R"("server":"git"})"));
  // Even without servers to mount, the host's own would have to be switched off. The failure is
  // still reported, with an empty server name and the vendor.
  request_.Mode = kModeNone;
  EXPECT_THAT(EventsOf(For("openai")), ElementsAre(lead + R"("server":"","vendor":"openai"})"));
}

TEST_F(McpMountUnixTest, AntigravityGetsAPrivateHomeWhoseRemovalSparesTheRealOne) {
  for (const char* name : {".gemini/config/mcp_config.json", ".gemini/antigravity/mcp_config.json",
                           ".gemini/antigravity/login", "docs/notes", ".ssh/id"}) {
    dir_.Write(path::Join("home", name), "mine");
  }
  // The leading "./" must not keep the path from matching the folder ".ssh".
  request_.HideHome = {"./.ssh"};
  Mount mount = For("google");
  std::vector<std::string> tree;
  // A link is listed with "@", anything else with its octal permissions.
  ASSERT_OK(os::Walk(mount.Home, [&](const os::WalkEntry& entry) {
    tree.push_back(entry.Relative +
                   (entry.IsSymlink() ? "@" : fmt::format(" {:o}", Must(os::Permissions(entry.Path)))));
    return os::WalkStep::kContinue;
  }));
  // Only the folders on the way to the two configurations are real; their other entries are links.
  // Missing are .ssh, which is hidden, and the user's second configuration, which would bring in
  // servers of their own.
  EXPECT_THAT(tree, ElementsAre(".gemini 700", ".gemini/antigravity 700", ".gemini/antigravity/login@",
                                ".gemini/config 700", ".gemini/config/mcp_config.json 600", "docs@"));
  EXPECT_EQ(Must(os::Permissions(mount.Home)), os::kPrivateDir);
  EXPECT_EQ(
      Must(os::ReadFile(path::Join(mount.Home, ".gemini/config/mcp_config.json"))),
      R"({"mcpServers":{"git":{"enabledTools":["get"],"headers":{"Hub-Token":"first-secret"},"serverUrl":"https://g/\""},)"
      R"("git_hub":{"args":[],"command":"run","enabledTools":["get"],"env":{"Token":"second-secret"}}}})");
  mount.Cleanup();
  EXPECT_FALSE(os::Exists(mount.Home));
  // The removal must delete the links and not follow them, so both originals still read "mine".
  EXPECT_EQ(dir_.Read("home/docs/notes") + dir_.Read("home/.gemini/config/mcp_config.json"), "minemine");
}

TEST_F(McpMountUnixTest, AHomeThatCannotBeBuiltTakesTheConfigurationWithIt) {
  request_.Vendor = "anthropic";
  // A plain file in place of the home folder makes the private home fail. HideHome is what makes
  // Prepare build one for this vendor at all.
  request_.Home = dir_.Write("file", "");
  request_.HideHome = {".ssh"};
  const Result<Mount> mount = Prepare(Context::Background(), request_);
  ASSERT_FALSE(mount);
  EXPECT_THAT(mount.error().Message(), testing::StartsWith("private home: "));
  // No Mount is returned that the caller could clean up, so Prepare itself has to remove the
  // configuration.
  EXPECT_TRUE(Must(os::ReadDir(request_.LogDir)).empty());
}

TEST_F(McpMountTest, AMissingSecretOrACrashCostsOnlyThatServer) {
  request_.Servers->front().Server.Headers["Hub-Token"] = "global/";
  // Discovery runs on threads, where an escaping exception would end the whole program. It has to
  // become the reason for one server instead.
  request_.Rediscover = [](const Context&, const Server&) -> std::vector<DiscoveredTool> {
    throw std::runtime_error("oops");
  };
  const Mount mount = For("anthropic");
  // git reports its secret and not the crash, so the missing secret takes precedence over
  // discovery.
  EXPECT_THAT(
      EventsOf(mount),
      ElementsAre(
          R"(mcp_server_unavailable {"reason":"Hub-Token: secret global/ is not set in the secrets store","server":"git"})",
          testing::ContainsRegex("discover: discovery panicked: .*oops")));
  EXPECT_THAT(mount.PromptNote, EndsWith("\n- git: secret missing\n- git_hub: unreachable"));
}

TEST(McpBudgetTest, ThreeHungServersCostOneTimeOutAndLeaveNoProcess) {
  test::ScriptedAgent child;
  Request request{.Vendor = "anthropic", .Servers = std::vector<RunServer>()};
  for (const std::string name : {"a", "b", "c"}) {
    // The program hangs and so does the child it spawns. Killing only the direct process would
    // leave "below-a" and its like running.
    child.Always({.Program = name}, test::Script()
                                        .IgnoreStdin()
                                        .Spawn(test::Script().Signal("below-" + name).Hang())
                                        .Signal(name)
                                        .Hang());
    request.Servers->push_back({{.Name = name, .Transport = "stdio", .Command = child.Install(name)}});
  }
  test::FakeClock clock;
  // Prepare blocks until the fake clock moves, so it needs a thread of its own.
  auto prepared =
      std::async(std::launch::async, [&] { return Must(Prepare(Context::Background(clock), request)); });
  std::vector<os::Pid> pids;
  // All six processes must be up before time moves, or the test could pass without having anything
  // to kill.
  for (const char* name : {"a", "b", "c", "below-a", "below-b", "below-c"}) {
    pids.push_back(child.AwaitSignal(name));
  }
  // Ten seconds is the default for a zero Budget. One advance covers all three servers; done one
  // after another they would need 30 s and prepared.get() would hang.
  clock.AwaitAndAdvance(10s);

  const Mount mount = prepared.get();
  EXPECT_EQ(mount.Events.size(), 3u);
  for (const Event& event : mount.Events) EXPECT_EQ(event.Payload["reason"].String(), "discover: timed out");
  EXPECT_TRUE(test::Eventually([&] { return std::ranges::none_of(pids, os::ProcessAlive); }));
}

// The members depend on those above them: ctx_ on clock_, and id_ on ctx_, db_ and fake_. The
// constructor body then attaches a disabled server too, which must not appear in any result.
class McpRegistryMountTest : public testing::Test {
 protected:
  McpRegistryMountTest() {
    Input disabled = fake_.Definition("off");
    disabled.Enabled = false;
    Must(SetRepoServers(ctx_, db_.Pool(), repo_, {id_, Must(CreateServer(ctx_, db_.Pool(), disabled)).ID}));
    // Stores the two tools as the known listing. It does not fill the discovery cache, for the
    // failure test reaches the fake server on its first Run without moving the clock.
    Must(ApplyDiscovery(ctx_, db_.Pool(), id_, test::Listing({ReadTool("get"), ReadTool("look", "v1")})));
  }
  Mount Run() { return Must(Prepare(ctx_, {.Pool = &db_.Pool(), .RepoID = repo_, .Vendor = "anthropic"})); }

  test::FakeClock clock_;
  Context ctx_ = Context::Background(clock_);
  test::Database db_;
  test::McpFake fake_{{ReadTool("get"), ReadTool("look", "v1")}};
  int64_t repo_ = db_.InsertRepo();
  int64_t id_ = Must(CreateServer(ctx_, db_.Pool(), fake_.Definition("docs"))).ID;
};

TEST_F(McpRegistryMountTest, AChangeIsHeldOnceTheCacheHasExpired) {
  // This Run fills the cache and so starts the 30 s during which the new offer goes unnoticed.
  EXPECT_THAT(Run().PromptNote, EndsWith("needs.\n- docs: get, look"));
  fake_.Offer({ReadTool("get"), ReadTool("look", "v2"), ReadTool("new"), WriteTool("put")});
  clock_.Advance(30s);
  EXPECT_THAT(Run().PromptNote, EndsWith("- docs: get, look"));

  // At exactly 30 s the cached listing still counted; at 31 s it is fetched again.
  clock_.Advance(1s);
  const Mount mount = Run();
  // "look" has changed and "put" can write, so both are held. "new" is denied as well, though the
  // event does not name it.
  EXPECT_EQ(EventsOf(mount).at(0), R"(mcp_server_held {"server":"docs","tools":["look","put"]})");
  EXPECT_THAT(mount.Disallowed, ElementsAre("mcp__docs__look", "mcp__docs__new", "mcp__docs__put"));
  EXPECT_THAT(mount.PromptNote,
              testing::AllOf(testing::HasSubstr("- docs: get\n"), EndsWith("- docs: held for review")));
  // Four is the size of the new listing, not the number of tools in the event.
  EXPECT_EQ(Must(GetServer(ctx_, db_.Pool(), id_)).HeldTools.size(), 4u);
  // The hold lasts: running again without a review gives the same denials.
  EXPECT_EQ(Run().Disallowed, mount.Disallowed);
}

TEST_F(McpRegistryMountTest, AFailureIsRecordedAndDeniesEveryTool) {
  fake_.Http().On("/", 500);
  // Discovery yields no tools here, so the names come from the listing stored in the registry.
  EXPECT_THAT(Run().Tools.Denied, ElementsAre("mcp__docs__get", "mcp__docs__look"));
  EXPECT_EQ(Must(GetServer(ctx_, db_.Pool(), id_)).LastDiscoveryError,
            "discover: connect: HTTP 500 Internal Server Error");

  // Without this table the repository's servers cannot be read. Prepare still succeeds and reports
  // the fault as an event.
  db_.Exec("DROP TABLE repo_mcp_servers");
  EXPECT_THAT(Run().Events.at(0).Payload["reason"].String(), testing::StartsWith("registry unavailable: "));
}

}  // namespace
}  // namespace qv::mcpreg
