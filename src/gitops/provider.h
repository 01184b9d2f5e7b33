#pragma once

#include <string>
#include <string_view>

// Which service hosts a repository, and what its clone URL says about it.
namespace qv::gitops {

inline constexpr std::string_view kProviderGitHub = "github";
inline constexpr std::string_view kProviderGitea = "gitea";
inline constexpr std::string_view kProviderAzure = "azure";
// The operator's own checkout, which has no mirror.
inline constexpr std::string_view kProviderLocal = "local";

// In any case, and with any surrounding white space.
bool IsLocalProvider(std::string_view provider);

// The configured provider if it is one of the four, else what the URL looks like, else Gitea.
std::string DetectProvider(std::string_view clone_url, std::string_view configured);

struct OwnerRepo {
  std::string Owner;
  std::string Repo;

  bool operator==(const OwnerRepo&) const = default;
};

// The last two segments of the URL's path, without a trailing ".git".
OwnerRepo ParseOwnerRepo(std::string_view clone_url);

// The host of a URL with its port, in lower case; "" when the text is no URL.
std::string HostOf(std::string_view address);

// Whether a lower-case host name is `domain` or lies under it.
bool IsHostUnder(std::string_view hostname, std::string_view domain);

// "https://host/path" for the short SSH form "user@host:path"; any other address as it is.
std::string HttpsFromSCP(std::string_view address);

}  // namespace qv::gitops
