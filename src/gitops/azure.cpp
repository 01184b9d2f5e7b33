/*
 * Translates between Azure DevOps addresses and the organisation, project and repository they
 * name, and picks pull request links, refs and work item ids out of other data. Clone URLs are
 * split into decoded segments around "_git"; ResolveAzureTarget merges the result with overrides
 * and a fallback, and the outcome is escaped again when REST and web addresses are built from it.
 * Nothing is kept between calls.
 */
#include "gitops/azure.h"

#include <algorithm>
#include <span>

#include <fmt/core.h>

#include "base/collections.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/url.h"
#include "gitops/provider.h"
#include "platform/endpoints.h"
#include "platform/httpx/headers.h"

namespace qv::gitops {
namespace {

constexpr std::string_view kAPIVersion = "7.1";
constexpr std::string_view kGitSegment = "_git";
constexpr size_t kMaxWorkItems = 10;

bool IsAzureHost(std::string_view hostname) {
  return IsHostUnder(hostname, endpoints::kAzureDevOpsHost) ||
         IsHostUnder(hostname, endpoints::kAzureDevOpsLegacyDomain);
}

// Split before decoding, so that an escaped "/" stays inside its segment.
std::vector<std::string> AzureSegments(const url::URL& address) {
  std::vector<std::string> segments;
  // Empty segments are dropped, so doubled or trailing slashes do not matter. A segment that
  // cannot be decoded is kept as it stands.
  for (const std::string& segment : Split(Or(address.EscapedPath(), address.Opaque), "/")) {
    if (!segment.empty()) segments.push_back(url::PathUnescape(segment).value_or(segment));
  }
  return segments;
}

}  // namespace

std::string AzureTarget::APIURL(std::string_view suffix) const {
  // Project and Repo are stored decoded and escaped here. OrgURL and `suffix` go in unchanged, so
  // they must already be escaped, and `suffix` must not bring a query of its own.
  return fmt::format("{}/{}/_apis/git/repositories/{}{}{}?api-version={}", OrgURL, url::PathEscape(Project),
                     url::PathEscape(Repo), suffix.empty() ? "" : "/", suffix, kAPIVersion);
}

bool LooksAzureURL(std::string_view address) {
  const auto parsed = url::Parse(address);
  return parsed &&
         (IsAzureHost(ToLower(parsed->Hostname())) || Contains(AzureSegments(*parsed), kGitSegment));
}

std::optional<AzureTarget> ParseAzureURL(std::string_view clone_url) {
  const auto parsed = url::Parse(Trim(clone_url));
  if (!parsed || !parsed->IsHttp()) return std::nullopt;
  const std::vector<std::string> segments = AzureSegments(*parsed);
  const auto marker = std::ranges::find(segments, kGitSegment);
  // Exactly the marker and one segment must remain. Without a marker the distance is 0, and for
  // "_git/app/files" it is 3.
  if (segments.end() - marker != 2) return std::nullopt;
  const std::string repo(TrimSuffix(segments.back(), ".git"));
  if (repo.empty()) return std::nullopt;

  // On the public host the organisation is the first segment; elsewhere it is all before the project.
  const std::span<const std::string> leading(segments.begin(), marker);
  const bool on_public_host = IsHostUnder(ToLower(parsed->Hostname()), endpoints::kAzureDevOpsHost);
  if (on_public_host && leading.empty()) return std::nullopt;
  // The maximum keeps an empty `leading` from wrapping below zero. For "/tfs/A%20C/p/_git/app"
  // three segments lead, so two belong to the organisation and "p" is the project.
  const size_t org_size = on_public_host ? 1 : std::max<size_t>(leading.size(), 1) - 1;

  // A URL without a project, such as "/org/_git/app", means the project that has the repository's
  // name. On the public host, segments between organisation and project are dropped.
  AzureTarget target{parsed->Origin(), leading.size() > org_size ? leading.back() : repo, repo};
  for (const std::string& segment : leading.first(org_size)) target.OrgURL += "/" + url::PathEscape(segment);
  return target;
}

AzureTarget ResolveAzureTarget(std::string_view clone_url, const AzureTarget& overrides,
                               std::string_view fallback_org_url) {
  const AzureTarget parsed = ParseAzureURL(clone_url).value_or(AzureTarget{});
  // Trailing slashes go because later addresses add their own after OrgURL.
  return {.OrgURL = FirstNonEmpty(TrimRight(Trim(overrides.OrgURL), "/"), parsed.OrgURL,
                                  TrimRight(Trim(fallback_org_url), "/")),
          .Project = Or(Trim(overrides.Project), parsed.Project),
          .Repo = Or(Trim(overrides.Repo), parsed.Repo)};
}

std::string AzurePRWebURL(const json::Object& pull, const AzureTarget& target) {
  // The id may come as a number or as text; 0 counts as no id.
  const json::Value& given = pull["pullRequestId"];
  const std::string id = given.IsNumber() ? std::to_string(given.Int()) : given.String();
  if (id.empty() || id == "0") return "";

  std::string web = pull["repository"]["webUrl"].String();
  if (web.empty() && target.Valid()) {
    web = fmt::format("{}/{}/_git/{}", target.OrgURL, url::PathEscape(target.Project),
                      url::PathEscape(target.Repo));
  }
  return web.empty() ? "" : fmt::format("{}/pullrequest/{}", TrimRight(web, "/"), id);
}

std::string AzureRef(std::string_view branch) {
  const std::string name(Trim(branch));
  return name.empty() || name.starts_with("refs/") ? name : "refs/heads/" + name;
}

std::vector<std::string> AzureWorkItemIDs(std::initializer_list<std::string_view> texts) {
  // The word boundaries reject "XAB#5" and numbers of ten or more digits, which would otherwise
  // match in part.
  static const Regex kWorkItem(R"((?i)(?:\bAB#|/_workitems/edit/)([0-9]{1,9})\b)");
  std::vector<std::string> ids;
  for (const std::string_view text : texts) {
    for (const RegexMatch& match : kWorkItem.FindAll(text)) {
      // Without leading zeros, "AB#0012" and "AB#12" count as one item, and "AB#000" as none.
      const std::string_view id = TrimLeft(match[1], "0");
      if (id.empty() || Contains(ids, id)) continue;
      ids.emplace_back(id);
      // The limit spans the texts together, so earlier texts have precedence.
      if (ids.size() == kMaxWorkItems) return ids;
    }
  }
  return ids;
}

std::string AzureAuthHeader(std::string_view token) { return httpx::BasicAuth("", token); }

}  // namespace qv::gitops
