/*
 * Downloads a skill source's URL under limits on scheme, address, redirects, time and size.
 * FetchSourceURL validates the URL, attaches the credential if the host is the source's own, and
 * hands the request to Download. The client repeats ValidFetchURL on redirects and has
 * RefusePrivate judge addresses, because a host name that looks public can resolve to a private
 * one. One setting, read by AllowPrivate, relaxes both checks.
 */
#include "skills/fetch/fetch.h"

#include <algorithm>
#include <utility>

#include "base/collections.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/config/config.h"
#include "platform/httpx/client.h"
#include "skills/format/scalar.h"
#include "vault/ref.h"
#include "vault/service.h"

namespace qv::skills {
namespace {

constexpr int kMaxRedirects = 4;

constexpr std::string_view kBlockedNetworks[] = {
    "0.0.0.0/8",    "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
    "192.0.0.0/24", "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/4", "240.0.0.0/4",    "::/127",
    "2001::/32",    "fc00::/7",       "fe80::/10",     "ff00::/8"};

bool AllowPrivate() { return Truthy(config::Get("SKILL_SOURCES_ALLOW_PRIVATE")); }

Status RefusePrivate(const httpx::IPAddr& address) {
  if (!BlockedIP(address)) return {};
  return Error(
      "refusing a private, loopback or link-local address (SKILL_SOURCES_ALLOW_PRIVATE=true allows it)");
}

Result<bool> FollowValidRedirects(const httpx::Redirect& redirect) {
  if (redirect.Requests > kMaxRedirects) return Error("too many redirects");
  TRY(ValidFetchURL(redirect.URL));
  return true;
}

httpx::Client SkillHTTPClient() {
  httpx::Client client(60s);
  client.ConnectTimeout = 15s;
  client.HeaderTimeout = 30s;
  // Through a proxy the connection would go to the proxy's address, and Guard could not judge the
  // real target.
  client.UseProxy = false;
  client.Guard = AllowPrivate() ? nullptr : RefusePrivate;
  client.Redirects = FollowValidRedirects;
  return client;
}

std::string SourceCredential(const Context& ctx, const SkillSource& source) {
  std::string credential = vault::ResolveRefValue(ctx, Trim(source.CredentialRef));
  // A value that still has the reference prefix was not resolved; sending it would hand the
  // reference to the server as a token.
  return credential.starts_with(vault::kRefValuePrefix) ? "" : std::move(credential);
}

bool SameHost(std::string_view a, std::string_view b) {
  const Result<url::URL> first = url::Parse(a);
  const Result<url::URL> second = url::Parse(b);
  return first && second && EqualFold(first->Host, second->Host);
}

Result<std::string> Download(const Context& ctx, httpx::Request request, size_t max_bytes) {
  httpx::Stream answer = TRY(SkillHTTPClient().Open(ctx, std::move(request)));
  if (answer.Status != 200) return Errorf("HTTP {}", answer.Status);
  // One byte beyond the limit tells a body that is too large from one that fits exactly: with a
  // limit of 100, the 101st byte is enough to refuse it.
  std::string body = TRY(httpx::ReadUpTo(answer, max_bytes + 1));
  if (body.size() > max_bytes) return Errorf("larger than {} bytes", max_bytes);
  return body;
}

}  // namespace

Status ValidFetchURL(std::string_view location) {
  const Result<url::URL> parsed = url::Parse(Trim(location));
  if (!parsed || parsed->Host.empty()) return Errorf("not a URL: {}", Quoted(location));
  if (parsed->User) {
    return Error(
        "remove the credentials from the URL — it is stored and logged; use the library's credential");
  }
  if (parsed->Scheme == "https") return {};
  const bool loopback = IsOneOf(parsed->Hostname(), {"127.0.0.1", "localhost", "::1"});
  // With the setting on, plain http works for these three names only; another private host still
  // needs https.
  if (parsed->Scheme == "http" && loopback && AllowPrivate()) return {};
  return Error("the URL must be https://");
}

bool BlockedIP(const httpx::IPAddr& address) {
  // NAT64 and 6to4 lead to the IPv4 address that they carry.
  if (address.In("64:ff9b::/32")) return BlockedIP(address.EmbeddedV4(12));
  if (address.In("2002::/16")) return BlockedIP(address.EmbeddedV4(2));
  return std::ranges::any_of(kBlockedNetworks, [&](std::string_view network) { return address.In(network); });
}

Result<std::string> FetchSourceURL(const Context& ctx, std::string_view location, size_t max_bytes,
                                   const SkillSource& source) {
  TRY(ValidFetchURL(location));
  location = Trim(location);
  httpx::Request request = httpx::Get(location, {{"User-Agent", "skill-source-fetch/1"}});
  // A URL on another host is fetched without the credential, which is meant for the source's host
  // alone.
  if (SameHost(location, source.Location)) {
    const std::string credential = SourceCredential(ctx, source);
    if (!credential.empty()) request.Headers.Set("Authorization", httpx::Bearer(credential));
  }
  return Download(ctx, std::move(request), max_bytes).Wrap("fetch {}", RedactURL(location));
}

bool IsSHA256(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string RedactURL(std::string_view location) {
  Result<url::URL> parsed = url::Parse(location);
  if (!parsed) return "(url)";
  // A query can carry a token, and this text ends up in error messages.
  parsed->RawQuery.clear();
  parsed->User.reset();
  return parsed->String();
}

}  // namespace qv::skills
