/*
 * Checks VendorStatus against one fixed set of five servers that differ in what stands in their
 * way. The tests address servers by position, so a change of order in Servers() changes the
 * meaning of the indexes and expected lists.
 */
#include "mcp/mcpreg/vendors/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::mcpreg {
namespace {

using testing::ElementsAre;

std::vector<RunServer> Servers() {
  const std::vector<Tool> reads = {{.Name = "get", .Class = ToolClass::kRead, .Policy = Policy::kAllow}};
  return {{{.Name = "off", .Enabled = false}, reads},
          {{.Name = "limited", .Vendors = {"anthropic", "google"}}, reads},
          {{.Name = "wipes", .LastDiscoveryError = "boom"},
           {{.Name = "drop", .Class = ToolClass::kWritable, .Policy = Policy::kAllow}}},
          {{.Name = "docs"}, reads},
          {{.Name = "keyed", .Transport = "stdio", .Env = {{"K", "global/K"}}}, reads}};
}

std::vector<std::string> Reasons(const VendorProbe& probe, bool writable = false) {
  return Transform(VendorStatus(Servers(), writable, probe).Servers, &VendorServer::Reason);
}

TEST(McpVendorReportTest, TheFirstObstacleIsTheReason) {
  // Writable tools are on and this vendor hides host servers, so neither the writable tool of
  // "wipes" nor the host's own "docs" is an obstacle.
  EXPECT_THAT(Reasons({.Vendor = "google", .HostServers = {"docs"}}, true),
              ElementsAre("disabled", "", "", "", ""));
  EXPECT_THAT(Reasons({.Vendor = "openai", .HostServers = {"docs"}}),
              ElementsAre("disabled", "limited to anthropic, google", "no tool is allowed",
                          "the host's codex config already defines a server with this name",
                          "codex can pass a stdio server's secrets only on the command line"));
  // Server 2 has no allowed tool here either, as writable is off; the vendor's refusal shows
  // because it is checked earlier.
  EXPECT_EQ(Reasons({.Vendor = "pi"}).at(2), "this agent CLI cannot mount MCP servers");
}

TEST(McpVendorReportTest, CountsToolsAndListsIssues) {
  // Installed is left false, which gives the first issue; HostErr gives the second and makes the
  // vendor unsupported.
  const VendorReport report = VendorStatus(Servers(), false, {.Vendor = "openai", .HostErr = Error("gone")});
  EXPECT_FALSE(report.Supported);
  EXPECT_THAT(report.Issues,
              ElementsAre("the agent CLI is not installed on this worker",
                          "codex host servers could not be listed, so they cannot be switched off: gone"));
  // Classes with no tool appear as 0, and the keys come out sorted, not in the order Describe adds
  // them.
  EXPECT_EQ(json::Encode(report.Servers[3].Allowed), R"({"read":1,"writable":0,"write":0})");
  EXPECT_EQ(report.Servers[2].Denied, 1);
  EXPECT_THAT(report.Servers[2].Issues,
              ElementsAre(testing::StartsWith("not approved yet"),
                          "1 writable tool(s) withheld: MCP_WRITE_TOOLS_ENABLED is off",
                          "last discovery failed: boom"));
}

}  // namespace
}  // namespace qv::mcpreg
