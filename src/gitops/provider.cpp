/*
 * Works out from a repository's settings and clone URL which service hosts it, and which owner and
 * name the URL carries. A recognised setting wins over the URL, so a GitHub server under its own
 * domain has to be configured. Text that cannot be parsed gives empty fields or the Gitea default,
 * not an error.
 */
#include "gitops/provider.h"

#include <vector>

#include <fmt/core.h>

#include "base/collections.h"
#include "base/text.h"
#include "base/url.h"
#include "gitops/azure.h"
#include "platform/endpoints.h"

namespace qv::gitops {

bool IsLocalProvider(std::string_view provider) { return TrimLower(provider) == kProviderLocal; }

std::string DetectProvider(std::string_view clone_url, std::string_view configured) {
  std::string named = TrimLower(configured);
  if (IsOneOf(named, {kProviderAzure, kProviderGitea, kProviderLocal, kProviderGitHub})) return named;

  const auto parsed = url::Parse(Trim(clone_url));
  if (parsed && IsHostUnder(ToLower(parsed->Hostname()), endpoints::kGitHubHost)) {
    return std::string(kProviderGitHub);
  }
  return std::string(LooksAzureURL(Trim(clone_url)) ? kProviderAzure : kProviderGitea);
}

OwnerRepo ParseOwnerRepo(std::string_view clone_url) {
  const auto parsed = url::Parse(clone_url);
  const std::string_view path = parsed ? std::string_view(parsed->Path) : clone_url;
  // The outer slashes go first, so that ".git" stands at the end: "/group/sub/repo.git/" gives
  // group, sub, repo.
  std::vector<std::string> segments = ToStrings(Split(TrimSuffix(Trim(path, "/"), ".git"), "/"));
  std::erase(segments, "");
  if (segments.empty()) return {};
  return {.Owner = segments.size() > 1 ? segments[segments.size() - 2] : "", .Repo = segments.back()};
}

std::string HostOf(std::string_view address) {
  const auto parsed = url::Parse(Trim(address));
  return parsed ? ToLower(parsed->Host) : "";
}

bool IsHostUnder(std::string_view hostname, std::string_view domain) {
  const auto rest = CutSuffix(hostname, domain);
  return rest && (rest->empty() || rest->ends_with('.'));
}

std::string HttpsFromSCP(std::string_view address) {
  if (address.contains("://")) return std::string(address);
  const auto user = CutLast(address, "@");
  const auto [host, path, found] = Cut(user.Found ? user.After : address, ":");
  // A slash before the colon means a file path such as "/srv/a:b", not a host.
  if (host.empty() || path.empty() || host.contains('/')) return std::string(address);
  return fmt::format("https://{}/{}", host, TrimPrefix(path, "/"));
}

}  // namespace qv::gitops
