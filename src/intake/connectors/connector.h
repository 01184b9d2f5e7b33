#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

// Readers of work items in outside issue trackers, from which the integrations import tasks and ideas.
namespace qv::connectors {

struct Config {
  std::string Slug;     // The integration's short name.
  std::string BaseURL;  // The organisation's address.
  std::string Project;
  std::string Query;     // Empty for the kind's default.
  std::string Username;  // Kept; the tracker is told only the token.
  std::string Token;     // Already resolved from the vault.
  Duration Timeout{};    // For each request; 30 seconds when not above zero.
};

struct Query {
  std::string Assignee;          // "@me", a user as the tracker stores one, or "" for everyone.
  std::vector<std::string> IDs;  // When given, no query runs.
  int64_t Limit = 0;             // At most this many items; 50 when not above zero.
};

struct Item {
  std::string ExternalID;
  std::string Key;
  std::string Rev;
  std::string Title;
  std::string DescriptionMD;
  std::string State;
  std::string Type;
  int64_t Priority = 0;
  std::string Assignee;
  std::string URL;
  std::vector<std::string> Labels;
  Time UpdatedAt{};  // Time{} when the tracker gives none.

  static void Fields(auto& self, auto&& field) {
    field("external_id", self.ExternalID);
    field("key", self.Key);
    field("rev", self.Rev);
    field("title", self.Title);
    field("description_md", self.DescriptionMD);
    field("state", self.State);
    field("type", self.Type);
    field("priority", self.Priority);
    field("assignee", self.Assignee);
    field("url", self.URL);
    field("labels", self.Labels);
    field("updated_at", self.UpdatedAt);
  }
};

// What a test of the configuration found.
struct Info {
  std::string Account;  // Host and path of the base URL.
  std::string Project;  // As the tracker names it.
  std::string User;     // Whom the token belongs to, when the tracker tells.
  int64_t ItemCount = 0;
  std::string APIPath;

  static void Fields(auto& self, auto&& field) {
    field("account", self.Account);
    field("project", self.Project);
    field("user", self.User);
    field("item_count", self.ItemCount);
    field("api_path", self.APIPath);
  }
};

// A kind of connector, as the operator is shown it.
struct Kind {
  std::string ID;
  std::string Label;
  std::vector<std::string> AuthKinds;
  std::string DefaultQuery;
  std::string QueryLabel;
  std::string BaseURLHint;
  std::string ProjectLabel;
  std::string KeyPrefix;  // Of the task keys made from its items.
  bool SupportsAssignee = false;
  std::string TokenHelpURL;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("label", self.Label);
    field("auth_kinds", self.AuthKinds);
    field("default_query", self.DefaultQuery);
    field("query_label", self.QueryLabel);
    field("base_url_hint", self.BaseURLHint);
    field("project_label", self.ProjectLabel);
    field("key_prefix", self.KeyPrefix);
    field("supports_assignee", self.SupportsAssignee);
    field("token_help_url", self.TokenHelpURL);
  }
};

inline constexpr std::string_view kAzureDevOps = "azure_devops";

// Made for one use and not changed afterwards, so it may serve several threads.
class Connector {
 public:
  virtual ~Connector() = default;
  // The items in the order of the ids that the query or the caller gave. A failed request fails the whole.
  virtual Result<std::vector<Item>> Fetch(const Context& ctx, const Query& query) const = 0;
  virtual std::string_view KindID() const = 0;
  // Checks the configuration against the tracker. `info` holds what was found, also before a failure.
  virtual Status Test(const Context& ctx, Info& info) const = 0;
};

// The kinds there are.
const std::vector<Kind>& Kinds();
// The label of the kind, or the id itself when no kind has it.
std::string Label(std::string_view kind);
// The key prefix of the kind, or "EXT".
std::string KeyPrefix(std::string_view kind);

// Fails for an unknown kind and for a configuration that its kind refuses.
Result<std::unique_ptr<Connector>> New(std::string_view kind, const Config& config);

}  // namespace qv::connectors
