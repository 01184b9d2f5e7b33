#pragma once

#include <memory>
#include <string>
#include <string_view>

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

}  // namespace qv::connectors
