/*
 * Builds the status report in two layers. VendorStatus picks how the agent program takes servers
 * and gathers the issues that concern the program as a whole, then describes each server in the
 * order given. A refusal found for the vendor is handed down to each server, where it is weighed
 * among the server's own obstacles. A server counts as mounted exactly when no reason against it
 * was found, so the reason text is the decision itself and not just its explanation.
 */
#include "mcp/mcpreg/vendors/report.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "base/text.h"
#include "mcp/mcpreg/mount/render.h"
#include "mcp/mcpreg/policy/policy.h"
#include "platform/catalog/models.h"

namespace qv::mcpreg {
namespace {

// Text and Refusal are views and must point at text that outlives the report's making, such as
// literals; Issue is put together at run time and is therefore owned.
struct Mechanism {
  std::string_view Text;
  std::string Issue;
  std::string_view Refusal;  // Why no server can be mounted at all.
};

Mechanism MechanismOf(const VendorProbe& probe, const std::vector<std::string>& hosts) {
  // An empty list gives an empty issue, which VendorStatus then leaves out of the report.
  const auto about_hosts = [&](std::string_view lead) {
    return hosts.empty() ? std::string() : fmt::format("{}: {}", lead, Join(hosts, ", "));
  };
  if (probe.Vendor == catalog::kAnthropic) {
    return {
        "per-run --mcp-config file with --strict-mcp-config; host and repository servers are never "
        "inherited"};
  }
  if (probe.Vendor == catalog::kOpenAI) {
    constexpr std::string_view kText =
        "per-run -c overrides with an enabled_tools allow-list; every host server is switched off";
    // Host servers are switched off by name, so without their list the vendor is refused as a
    // whole and Supported turns false.
    if (probe.HostErr) return {kText, CodexUnlisted(*probe.HostErr), kReasonCodexUnlisted};
    return {kText, about_hosts("host servers switched off on every call")};
  }
  if (probe.Vendor == catalog::kGoogle) {
    return {
        "per-run HOME whose mcp_config.json lists only the mounted servers, each with an enabledTools "
        "allow-list; host servers are never inherited",
        about_hosts("host servers hidden from every call")};
  }
  return {.Text = "none", .Refusal = kReasonCannotMount};
}

std::vector<std::string> IssuesOf(const RunServer& run, bool writable_enabled) {
  std::vector<std::string> issues;
  if (!run.Server.Approved()) {
    issues.emplace_back("not approved yet — the next run (or Test & discover) discovers and approves it");
  }
  // Counts writable tools that their own policy allows; one that the policy denies is not held
  // back by the switch.
  const auto withheld = std::ranges::count_if(run.Tools, [](const Tool& tool) {
    return tool.Class == ToolClass::kWritable && tool.Policy == Policy::kAllow;
  });
  if (!writable_enabled && withheld > 0) {
    issues.push_back(fmt::format("{} writable tool(s) withheld: MCP_WRITE_TOOLS_ENABLED is off", withheld));
  }
  if (!run.Server.LastDiscoveryError.empty()) {
    issues.push_back("last discovery failed: " + Cap(run.Server.LastDiscoveryError, 200));
  }
  return issues;
}

// The order of the checks decides what is shown when several obstacles apply: a disabled server
// that is also limited to other vendors reads "disabled". An empty result means that it can be
// mounted.
std::string WhyNotMounted(const Server& server, const Permissions& tools, const VendorProbe& probe,
                          std::string_view refusal) {
  if (!server.Enabled) return "disabled";
  if (!server.ForVendor(probe.Vendor)) return "limited to " + Join(server.Vendors, ", ");
  if (!refusal.empty()) return std::string(refusal);
  if (tools.Allowed.empty()) return "no tool is allowed";
  return std::string(probe.Vendor == catalog::kOpenAI ? CodexRefusal(server, probe.HostServers) : "");
}

VendorServer Describe(const RunServer& run, bool writable_enabled, const VendorProbe& probe,
                      std::string_view refusal) {
  // Approval is assumed whatever the server's state, so a server still waiting for it can show as
  // mounted; IssuesOf reports the missing approval.
  const Permissions tools =
      Effective(run.Tools, "ui", writable_enabled, {.ReviewStatus = ReviewStatus::kApproved});
  VendorServer entry{.Server = run.Server.Name,
                     .Reason = WhyNotMounted(run.Server, tools, probe, refusal),
                     .Denied = std::ssize(tools.Denied),
                     .Issues = IssuesOf(run, writable_enabled)};
  entry.Mounted = entry.Reason.empty();
  for (const ToolClass tool_class : {ToolClass::kRead, ToolClass::kWrite, ToolClass::kWritable}) {
    // The binary search needs tools.Allowed sorted by name. A class without allowed tools still
    // gets its entry, with 0.
    entry.Allowed[std::string(ToJSON(tool_class))] = std::ranges::count_if(run.Tools, [&](const Tool& tool) {
      return tool.Class == tool_class && std::ranges::binary_search(tools.Allowed, tool.Name);
    });
  }
  return entry;
}

}  // namespace

VendorReport VendorStatus(std::span<const RunServer> servers, bool writable_enabled,
                          const VendorProbe& probe) {
  VendorReport report{.Vendor = probe.Vendor,
                      .Label = Or(probe.Label, probe.Vendor),
                      .Installed = probe.Installed,
                      .HostServers = SortedUnique(probe.HostServers)};
  Mechanism mechanism = MechanismOf(probe, report.HostServers);
  report.Supported = mechanism.Refusal.empty();
  report.Mechanism = mechanism.Text;
  if (!probe.Installed) report.Issues.emplace_back("the agent CLI is not installed on this worker");
  // Only Issue is moved from; the loop below still reads Refusal.
  if (!mechanism.Issue.empty()) report.Issues.push_back(std::move(mechanism.Issue));
  for (const RunServer& run : servers) {
    report.Servers.push_back(Describe(run, writable_enabled, probe, mechanism.Refusal));
  }
  return report;
}

}  // namespace qv::mcpreg
