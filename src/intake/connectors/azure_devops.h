#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "intake/connectors/connector.h"
#include "platform/httpx/client.h"

// Work items of Azure DevOps Boards, through its REST API 7.1: a WIQL query gives the ids, and batch reads
// give their fields.
namespace qv::connectors {

inline constexpr std::string_view kAzureDefaultQuery =
    "SELECT [System.Id] FROM WorkItems WHERE [System.TeamProject] = @project AND [System.State] NOT IN "
    "('Closed','Done','Removed','Resolved') ORDER BY [System.ChangedDate] DESC";

// Refuses a base URL that is missing or not http(s), a blank project and a blank token.
Result<std::unique_ptr<Connector>> NewAzureDevOps(const Config& config);

// The base URL without surrounding blanks and trailing "/", if it is an http(s) address with a host.
Result<std::string> ValidateBaseURL(std::string_view text);

// Follows at most two redirects, on the first host and port, and none from https to another scheme.
httpx::RedirectPolicy AzureRedirects(std::string_view base);

// The query text for the configured query (or the default) narrowed to the assignee.
Result<std::string> BuildWIQL(std::string_view configured, std::string_view assignee);

// The ids that a WIQL answer names, its work items' before its relations' targets, each positive id once.
Result<std::vector<std::string>> ReadWiqlAnswer(std::string_view body);

// The work items of a batch answer; `base` and `project`, the configured one, make their links.
Result<std::vector<Item>> ReadBatchAnswer(std::string_view body, std::string_view base,
                                          std::string_view project);

}  // namespace qv::connectors
