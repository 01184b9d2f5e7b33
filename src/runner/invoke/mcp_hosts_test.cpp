/*
 * Checks the listing of host servers against a scripted program in place of Codex and
 * configuration files in temporary folders. The number of calls that the script has seen tells
 * whether an answer came from the cache. The fake clock stands still unless a test moves it, so
 * the age of a listing is exact.
 */
#include "runner/invoke/mcp_hosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/vendors/registry.h"
#include "os/system.h"
#include "platform/config/testing.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"

namespace qv::runner {
namespace {

using test::FailsWith;
using test::IsOkAnd;
using test::Script;
using testing::ElementsAre;
using testing::StartsWith;

class McpHostsTest : public testing::Test {
 protected:
  McpHostsTest() { agent_.PutOnPath(); }

  auto List() {
    return CodexHostServers(ctx_, {.Backend = &vendors::Get("openai"), .WorktreePath = work_.Path()});
  }

  test::ScopedConfig config_;
  test::TempDir home_;
  test::TempDir work_;
  // Members are set up in order, so home_ must stand above this one, and clock_ above ctx_.
  // Windows names the home folder by another variable.
  test::ScopedEnv env_{os::kWindows ? "USERPROFILE" : "HOME", home_.Path()};
  test::ScriptedAgent agent_;
  test::FakeClock clock_;
  const Context ctx_ = Context::Background(clock_);
};

TEST_F(McpHostsTest, CodexIsAskedAgainAfterAMinuteOrAChangedConfiguration) {
  // The leading blank and the empty name have to disappear, while the order of the listing stays:
  // b before a.
  agent_.Always(Script().Print(R"( [{"name":"b"},{"name":""},{"name":"a"}])"));
  const auto calls_after_listing = [&] {
    EXPECT_THAT(List(), IsOkAnd(ElementsAre("b", "a")));
    return agent_.Calls().size();
  };
  EXPECT_EQ(calls_after_listing(), 1u);
  clock_.Advance(59s);
  EXPECT_EQ(calls_after_listing(), 1u);
  // Now the listing is exactly a minute old, which is too old.
  clock_.Advance(1s);
  EXPECT_EQ(calls_after_listing(), 2u);
  // Empty files will do, since their mere existence changes the key. The clock does not move from
  // here on, so age cannot be what causes the new calls.
  home_.Write(".codex/config.toml", "");
  EXPECT_EQ(calls_after_listing(), 3u);
  work_.Write(".codex/config.toml", "");
  EXPECT_EQ(calls_after_listing(), 4u);
}

TEST_F(McpHostsTest, AFailedListingIsNotRemembered) {
  // All three calls have the same key and time, so a remembered failure would keep the second and
  // third script from being reached. The last prints no JSON, which means no servers.
  agent_.Once(Script().PrintErr(" broken\n").Exit(2))
      .Once(Script().Print("[oops"))
      .Once(Script().Print("None."));
  EXPECT_THAT(List(), FailsWith("codex mcp list exited 2: broken"));
  EXPECT_THAT(List(), FailsWith(StartsWith("codex mcp list: ")));
  EXPECT_THAT(List(), IsOkAnd(ElementsAre()));
}

TEST_F(McpHostsTest, AProbeCarriesServersAndFailures) {
  config_.Set("CODEX_BIN", "no-such-program");
  // The values are a number, null and objects on purpose, as only the names count. "docs" is in
  // both files and must come out once, with the names sorted across the files.
  home_.Write(".gemini/config/mcp_config.json", R"({"mcpServers":{"z":1,"docs":{}}})");
  home_.Write(".gemini/antigravity/mcp_config.json", R"({"mcpServers":{"docs":null,"a":{}}})");
  const auto probes = ProbeMCPVendors(ctx_);
  EXPECT_THAT(Transform(probes, &mcpreg::VendorProbe::Installed), ElementsAre(true, false, true));
  EXPECT_EQ(probes.at(1).HostErr.value().Message(), "codex is not installed");
  EXPECT_THAT(probes.at(2).HostServers, ElementsAre("a", "docs", "z"));

  // An array is valid JSON but not the object that is expected; the error names the file without
  // its folder.
  home_.Write(".gemini/config/mcp_config.json", "[]");
  EXPECT_THAT(AgyHostServers(), FailsWith(StartsWith("mcp_config.json: ")));
}

}  // namespace
}  // namespace qv::runner
