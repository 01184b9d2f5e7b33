/*
 * Builds the credentials that git sends to an HTTPS remote and hands them over as environment
 * settings. RememberRemoteAuth files a header under the clean URL in a map shared by the whole
 * process, and WithRemoteAuth later writes the map's entries into an environment, so a remote must
 * be remembered before that environment is built. AgentPushCredential makes the same kind of
 * setting for one remote without touching the map.
 */
#include "gitops/auth.h"

#include <cstdint>

#include <fmt/core.h>

#include "base/guarded.h"
#include "base/text.h"
#include "base/url.h"
#include "gitops/provider.h"
#include "platform/httpx/headers.h"

namespace qv::gitops {
namespace {

constexpr std::string_view kHttps = "https://";

// From a clean remote URL to its Authorization value.
Guarded<StringMap<std::string>>& RemoteHeaders() {
  static Guarded<StringMap<std::string>> headers;
  return headers;
}

bool MayCarryToken(std::string_view clean_url, std::string_view token) {
  return !token.empty() && clean_url.starts_with(kHttps);
}

// Git applies a setting of this form only to requests that match the URL, which keeps the token
// from going to other hosts.
std::string ExtraHeaderKey(std::string_view clean_url) {
  return fmt::format("http.{}.extraHeader", clean_url);
}

std::string ExtraHeaderValue(std::string_view header) { return fmt::format("Authorization: {}", header); }

}  // namespace

std::string CleanRemoteURL(std::string_view remote_url) {
  if (!remote_url.starts_with(kHttps)) return std::string(remote_url);
  auto parsed = url::Parse(remote_url);
  if (!parsed || parsed->Host.empty()) return std::string(remote_url);
  parsed->User.reset();
  return parsed->String();
}

std::string AuthHeader(std::string_view token, std::string_view provider) {
  if (provider == kProviderAzure) return httpx::BasicAuth("pat", token);
  // Any provider other than Azure and GitHub, even an empty one, gets the user name "token".
  return httpx::BasicAuth(provider == kProviderGitHub ? "x-access-token" : "token", token);
}

std::string RememberRemoteAuth(std::string_view remote_url, std::string_view token,
                               std::string_view provider) {
  std::string clean_url = CleanRemoteURL(remote_url);
  if (MayCarryToken(clean_url, token)) {
    RemoteHeaders().Lock()->insert_or_assign(clean_url, AuthHeader(token, provider));
  } else {
    RemoteHeaders().Lock()->erase(clean_url);
  }
  return clean_url;
}

proc::Env WithRemoteAuth(proc::Env env) {
  // A copy, so a header remembered or forgotten later does not change an environment already
  // built.
  const StringMap<std::string> headers = RemoteHeaders().Copy();
  if (headers.empty()) return env;

  for (const auto& [clean_url, header] : headers) {
    AddGitConfig(env, ExtraHeaderKey(clean_url), ExtraHeaderValue(header));
  }
  return env;
}

void AddGitConfig(proc::Env& env, std::string_view key, std::string_view value) {
  const int64_t inherited = ParseInt(env.Get("GIT_CONFIG_COUNT")).value_or(0);
  // Pairs are numbered from 0, so the old count is the next free index: a count of 1 writes KEY_1
  // and VALUE_1 and becomes 2. Git ignores pairs at or above the count. Being unsigned, it cannot
  // overflow when one is added.
  const uint64_t count = inherited > 0 ? static_cast<uint64_t>(inherited) : 0;
  env.Set(fmt::format("GIT_CONFIG_KEY_{}", count), key);
  env.Set(fmt::format("GIT_CONFIG_VALUE_{}", count), value);
  env.Set("GIT_CONFIG_COUNT", std::to_string(count + 1));
}

std::optional<AgentPush> AgentPushCredential(std::string_view remote_url, std::string_view token,
                                             std::string_view provider) {
  const std::string clean_url = CleanRemoteURL(remote_url);
  if (!MayCarryToken(clean_url, token)) return std::nullopt;
  AgentPush push{ExtraHeaderKey(clean_url), ExtraHeaderValue(AuthHeader(token, provider))};
  push.Env.emplace("GIT_PROVIDER_TOKEN", token);
  if (provider == kProviderGitHub) push.Env.emplace("GH_TOKEN", token);
  return push;
}

}  // namespace qv::gitops
