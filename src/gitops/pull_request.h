#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "gitops/azure.h"
#include "platform/httpx/headers.h"

namespace qv::gitops {

inline constexpr ErrorKind kErrPRQueryUnsupported{"provider does not support PR review querying"};

// A repository that the worker mirrors.
struct HostedRepo {
  std::string Name;
  std::string CloneURL;
  std::string Token;     // Its own, already resolved; empty means the provider's global one.
  std::string Provider;  // As configured; empty means that the URL tells.
};

// What a pull request is opened or queried from. The "Gitea" fields serve every provider.
struct PRRequest {
  std::string WorktreePath;
  std::string BranchName;
  std::string DefaultBranch;
  std::string Title;
  std::string Body;
  std::string GiteaURL;    // For Azure DevOps the organisation's URL.
  std::string GiteaOwner;  // For Azure DevOps the project.
  std::string GiteaRepo;
  std::string GiteaToken;  // Empty means the provider's global one.
  std::string Provider;
  std::string CloneURL;
  std::vector<std::string> WorkItemIDs;

  const std::string& RemoteURL() const { return CloneURL.empty() ? GiteaURL : CloneURL; }
};

// Where the pull requests of one repository are in its host's REST API.
struct PRTarget {
  std::string Provider;
  std::string Label;  // The provider's name in messages.
  std::string PullsURL;
  httpx::Headers Headers;  // They hold the token.
  AzureTarget Azure;
  std::string Owner;
  std::string Repo;
  bool MissingConfig = false;  // The token or a part of the address.
};

inline constexpr std::string_view kPROpen = "open";
inline constexpr std::string_view kPRClosed = "closed";
inline constexpr std::string_view kPRMerged = "merged";

struct PRState {
  std::string State;  // One of the three above.
  std::string MergeSHA;
  std::optional<Time> MergedAt;
  std::optional<Time> ClosedAt;

  bool operator==(const PRState&) const = default;
};

// Tells what became of a pull request. Both fail with kErrPRQueryUnsupported for a local repository.
class PRSource {
 public:
  virtual ~PRSource() = default;

  // The newest commit on `branch` that says it reverts `merge_sha`, or "". Unsupported without `merge_sha`.
  virtual Result<std::string> FindRevert(const Context& ctx, const HostedRepo& repo, std::string_view branch,
                                         std::string_view merge_sha, std::optional<Time> since) const = 0;

  virtual Result<PRState> PRStatus(const Context& ctx, const PRRequest& request,
                                   std::string_view pr_url) const = 0;
};

// The number in a pull request's web URL, or "".
std::string PRNumberFromURL(std::string_view pr_url);

// Reads the provider's REST answer for one pull request.
Result<PRState> ParsePRStatus(std::string_view provider, std::string_view answer);

}  // namespace qv::gitops
