#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/collections.h"
#include "base/json.h"
#include "base/result.h"

// The registry of outside MCP servers: what the operator has defined, which tools each server was approved
// with, and what of them a run may use. A definition holds references into the vault, never a secret.
namespace qv::mcpreg {

// Marks a definition or a policy that is refused for what it says.
inline constexpr ErrorKind kErrInvalid{"invalid input"};

inline constexpr std::string_view kStdio = "stdio";
inline constexpr std::string_view kHttp = "http";

// How much harm a call can do, in rising order. kWritable is for tools that destroy something.
enum class ToolClass { kRead, kWrite, kWritable };
enum class Policy { kAllow, kDeny };
// kDrift is read, but never written.
enum class ReviewStatus { kPending, kApproved, kDrift };

std::string_view ToJSON(ToolClass value);
std::string_view ToJSON(Policy value);
std::string_view ToJSON(ReviewStatus value);
Status FromJSON(const json::Value& text, ToolClass& value);
Status FromJSON(const json::Value& text, Policy& value);
Status FromJSON(const json::Value& text, ReviewStatus& value);

// Takes exactly "allow" and "deny".
std::optional<Policy> ParsePolicy(std::string_view text);

// A tool as its server lists it.
struct DiscoveredTool {
  std::string Name;
  std::string Description;
  json::Object Annotations;
  std::string SchemaSHA256;
};

// A tool of the last accepted listing.
struct Tool {
  int64_t ServerID = 0;
  std::string Name;
  std::string Description;
  json::Object Annotations;
  std::string SchemaSHA256;
  ToolClass Class = ToolClass::kWrite;
  mcpreg::Policy Policy = mcpreg::Policy::kDeny;

  static void Fields(auto& self, auto&& field) {
    field("server_id", self.ServerID);
    field("tool_name", self.Name);
    field("description", self.Description);
    field("annotations", self.Annotations);
    field("input_schema_sha256", self.SchemaSHA256);
    field("class", self.Class);
    field("policy", self.Policy);
  }
};

// A tool of a listing that waits for the operator's review.
struct HeldTool {
  std::string Name;
  std::string Description;
  json::Object Annotations;
  std::string SchemaSHA256;
  ToolClass Class = ToolClass::kWrite;

  static void Fields(auto& self, auto&& field) {
    field("tool_name", self.Name);
    field("description", self.Description);
    field("annotations", self.Annotations);
    field("input_schema_sha256", self.SchemaSHA256);
    field("class", self.Class);
  }
};

// Stored or held tools in the form of a listing.
template <class T>
std::vector<DiscoveredTool> AsDiscovered(const std::vector<T>& tools) {
  return Transform(tools, [](const T& tool) {
    return DiscoveredTool{tool.Name, tool.Description, tool.Annotations, tool.SchemaSHA256};
  });
}

// The members are in the order of the columns that the store selects.
struct Server {
  int64_t ID = 0;
  std::string Name;
  std::string DisplayName;
  std::string Preset;
  std::string Transport;
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
  StringMap<std::string> Headers;  // The values here and in Env are vault references.
  StringMap<std::string> Env;
  bool Enabled = true;
  mcpreg::ReviewStatus ReviewStatus = mcpreg::ReviewStatus::kPending;
  std::string ApprovedToolsSHA256;
  StringMap<std::string> ApprovedTools;  // The ToolVersion of each tool when it was approved.
  std::optional<Time> ApprovedAt;
  std::string ApprovedBy;
  std::optional<Time> LastDiscoveryAt;
  std::string LastDiscoveryError;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::vector<std::string> Vendors;  // Empty means all.
  std::vector<HeldTool> HeldTools;

  bool Approved() const { return ReviewStatus == mcpreg::ReviewStatus::kApproved; }
  bool ForVendor(std::string_view vendor) const { return Vendors.empty() || Contains(Vendors, vendor); }
};

// A server's definition as it is submitted.
struct Input {
  std::string Name;
  std::string DisplayName;
  std::string Preset;
  std::string Transport;
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
  StringMap<std::string> Headers;
  StringMap<std::string> Env;
  std::optional<bool> Enabled;  // Absent means true.
  std::vector<std::string> Vendors;

  // Checks and normalises the definition. The error names the first fault.
  Status Validate();

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("display_name", self.DisplayName);
    field("preset", self.Preset);
    field("transport", self.Transport);
    field("command", self.Command);
    field("args", self.Args);
    field("url", self.URL);
    field("headers", self.Headers);
    field("env", self.Env);
    field("enabled", self.Enabled);
    field("vendors", self.Vendors);
  }
};

// What a discovery did to a server. The lists are sorted.
struct DiscoveryResult {
  ReviewStatus Status = ReviewStatus::kPending;
  std::string Hash;  // What an approval has to quote.
  int64_t Tools = 0;
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
  std::vector<std::string> Changed;
  std::vector<std::string> Held;

  static void Fields(auto& self, auto&& field) {
    field("review_status", self.Status);
    field("tools_sha256", self.Hash);
    field("tools", self.Tools);
    field("added", self.Added);
    field("removed", self.Removed);
    field("changed", self.Changed);
    field("held", self.Held, json::kOmitEmpty);
  }
};

struct RunServer {
  mcpreg::Server Server;
  std::vector<Tool> Tools;
};

}  // namespace qv::mcpreg
