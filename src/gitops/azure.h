#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// How Azure DevOps names repositories, pull requests and work items.
namespace qv::gitops {

struct AzureTarget {
  std::string OrgURL;  // Up to the organisation or collection, without a trailing "/".
  std::string Project;
  std::string Repo;

  bool Valid() const { return !OrgURL.empty() && !Project.empty() && !Repo.empty(); }
  // The REST URL of the repository, or of its resource `suffix`, with the API version as its query.
  std::string APIURL(std::string_view suffix) const;

  bool operator==(const AzureTarget&) const = default;
};

// Whether the URL is on one of the service's own hosts or has a "_git" segment.
bool LooksAzureURL(std::string_view address);

// Reads an HTTP or HTTPS clone URL that ends in "_git/<repository>".
std::optional<AzureTarget> ParseAzureURL(std::string_view clone_url);

// What the clone URL says, replaced by the fields of `overrides` that are not blank. The result may be
// incomplete.
AzureTarget ResolveAzureTarget(std::string_view clone_url, const AzureTarget& overrides,
                               std::string_view fallback_org_url);

// The web page of the pull request in a REST answer, or "".
std::string AzurePRWebURL(const json::Object& pull, const AzureTarget& target);

// The branch as a full ref; a blank one gives "".
std::string AzureRef(std::string_view branch);

// The first ten distinct work items that the texts name by "AB#12" or by a link.
std::vector<std::string> AzureWorkItemIDs(std::initializer_list<std::string_view> texts);

// The Authorization value of the REST API.
std::string AzureAuthHeader(std::string_view token);

}  // namespace qv::gitops
