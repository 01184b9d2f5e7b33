/*
 * Finds out where a client signs in for an MCP server, starting from the server's URL alone.
 * FindAuthority first fetches the protected-resource metadata, which names the authorization
 * servers, then the metadata of the first of these, which names the endpoints. Both steps build a
 * list of candidate addresses and let FirstUsable take the first document that answers with what
 * is needed. What the documents claim is checked before an Authority is returned.
 */
#include "mcp/mcpreg/oauth/metadata.h"

#include <optional>
#include <utility>

#include "base/regex.h"
#include "base/text.h"
#include "base/url.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/protocol/types.h"

namespace qv::mcpreg {
namespace {

// Applies to one request, not to the whole search, which may try several addresses in turn.
constexpr Duration kMetadataRequestLimit = 15s;
constexpr size_t kMaxAnswer = 1 << 20;

struct ProtectedResourceMeta {
  std::string Resource;
  std::vector<std::string> AuthorizationServers;
  std::vector<std::string> ScopesSupported;

  // FindAuthority relies on this when it calls front() on the list.
  bool Usable() const { return !AuthorizationServers.empty(); }

  static void Fields(auto& self, auto&& field) {
    field("resource", self.Resource);
    field("authorization_servers", self.AuthorizationServers);
    field("scopes_supported", self.ScopesSupported);
  }
};

struct AuthServerMeta {
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string RegistrationEndpoint;

  // Asks for the token endpoint alone. A document without the other two still ends the search, and
  // CheckEndpoints then says which one is missing.
  bool Usable() const { return !TokenEndpoint.empty(); }

  static void Fields(auto& self, auto&& field) {
    field("authorization_endpoint", self.AuthorizationEndpoint);
    field("token_endpoint", self.TokenEndpoint);
    field("registration_endpoint", self.RegistrationEndpoint);
  }
};

// Tries the addresses in order. A failed request, a status other than 200 and a document that is
// not usable all just lead to the next one, and their causes are dropped in favour of the text in
// none.
template <class Meta>
Result<Meta> FirstUsable(const Context& ctx, const std::vector<std::string>& addresses,
                         std::string_view none) {
  for (const std::string& address : addresses) {
    const Result<httpx::Response> response = OAuthDo(ctx, httpx::Get(address));
    if (!response || response->Status != 200) continue;
    if (Meta meta = ReadLeniently<Meta>(*response); meta.Usable()) return meta;
  }
  return Error(std::string(none));
}

// Where the server's refusal of an anonymous client says that its metadata is.
std::optional<std::string> AdvertisedAddress(const Context& ctx, std::string_view server_url) {
  static const Regex kAddress("resource_metadata=\"([^\"]+)\"");
  const mcp::InitializeParams offer{.ClientInfo = {.Name = "mcp-client", .Version = "1"}};
  const std::string probe = jsonrpc::Encode(jsonrpc::Request(1, mcp::kInitialize, offer));
  // Sends an ordinary initialize request without credentials, to provoke the refusal whose header
  // is read below. The status is not looked at.
  const Result<httpx::Stream> answer =
      httpx::Client(kMetadataRequestLimit)
          .Open(ctx, httpx::Post(server_url, "application/json", probe,
                                 {{"Accept", std::string(mcp::kAcceptedTypes)}}));
  if (!answer) return std::nullopt;
  // The header may occur more than once, so all its values are joined and the first match wins.
  const auto match = kAddress.Find(Join(answer->Headers.GetAll("WWW-Authenticate"), ", "));
  return match ? std::optional(match->Str(1)) : std::nullopt;
}

Result<ProtectedResourceMeta> ProtectedResource(const Context& ctx, const url::URL& server) {
  const std::string well_known = server.Origin() + "/.well-known/oauth-protected-resource";
  const std::string path = TrimSuffix(server.EscapedPath(), "/");
  std::vector<std::string> addresses;
  if (auto advertised = AdvertisedAddress(ctx, server.String())) addresses.push_back(std::move(*advertised));
  // With an empty path this would be the same address as the next one, fetched twice.
  if (!path.empty()) addresses.push_back(well_known + path);
  addresses.push_back(well_known);
  return FirstUsable<ProtectedResourceMeta>(
      ctx, addresses,
      "the server publishes no OAuth protected-resource metadata (it may not need a sign-in)");
}

Result<AuthServerMeta> AuthServerMetadata(const Context& ctx, std::string_view issuer) {
  const Result<url::URL> parsed = url::Parse(issuer);
  // The addresses below are built on the origin, which needs a host.
  if (!parsed || parsed->Host.empty()) return Errorf("authorization server {} is not a URL", Quoted(issuer));
  const std::string origin = parsed->Origin();
  const std::string path = TrimSuffix(parsed->EscapedPath(), "/");
  std::vector<std::string> addresses = {origin + "/.well-known/oauth-authorization-server" + path,
                                        origin + "/.well-known/openid-configuration" + path};
  if (!path.empty()) addresses.push_back(origin + path + "/.well-known/openid-configuration");
  return FirstUsable<AuthServerMeta>(ctx, addresses, "the authorization server publishes no metadata");
}

bool SameOrigin(const url::URL& a, const url::URL& b) {
  const auto port = [](const url::URL& of) { return Or(of.Port(), of.Scheme == "https" ? "443" : "80"); };
  return a.Scheme == b.Scheme && EqualFold(a.Hostname(), b.Hostname()) && port(a) == port(b);
}

// A server that could name another's resource would be handed a token that is good there.
Status CheckResource(std::string_view resource, const url::URL& server) {
  const Result<url::URL> parsed = url::Parse(resource);
  // A resource that does not parse gets the same error as one of another origin.
  if (parsed && SameOrigin(*parsed, server)) return {};
  return Errorf("the server's metadata names a resource of another origin: {}", Quoted(resource));
}

Status CheckHttp(std::string_view endpoint) {
  if (!TRY(url::Parse(endpoint)).IsHttp()) return Error("not an http(s) URL");
  return {};
}

Status CheckEndpoints(const AuthServerMeta& meta) {
  // The token endpoint needs no such test, since FirstUsable passes on only metadata that has one.
  if (meta.AuthorizationEndpoint.empty()) {
    return Error("authorization server metadata names no authorization or token endpoint");
  }
  if (meta.RegistrationEndpoint.empty()) {
    return Error(
        "the authorization server offers no dynamic client registration; a pre-registered client is not "
        "supported");
  }
  // Wrap puts the name of the endpoint in the error, as CheckHttp does not know which one it was
  // given.
  TRY(CheckHttp(meta.AuthorizationEndpoint).Wrap("authorization endpoint"));
  TRY(CheckHttp(meta.TokenEndpoint).Wrap("token endpoint"));
  return CheckHttp(meta.RegistrationEndpoint).Wrap("registration endpoint");
}

}  // namespace

Result<Authority> FindAuthority(const Context& ctx, std::string_view server_url) {
  const url::URL server = TRY(url::Parse(server_url).Wrap("server url"));
  const ProtectedResourceMeta resource = TRY(ProtectedResource(ctx, server));
  // The resource is optional. If it is missing there is nothing to compare, and server_url takes
  // its place in the Authority.
  if (!resource.Resource.empty()) TRY(CheckResource(resource.Resource, server));
  // Only the first authorization server is tried; if it fails, so does the whole search.
  const AuthServerMeta meta = TRY(AuthServerMetadata(ctx, resource.AuthorizationServers.front()));
  TRY(CheckEndpoints(meta));
  return Authority{Or(resource.Resource, server_url), resource.ScopesSupported, meta.AuthorizationEndpoint,
                   meta.TokenEndpoint, meta.RegistrationEndpoint};
}

// Fails only when the request cannot be opened. An HTTP error status comes back as a normal
// response, so callers must check Status themselves.
Result<httpx::Response> OAuthDo(const Context& ctx, httpx::Request request) {
  request.Headers.Set("Accept", "application/json");
  httpx::Stream stream = TRY(httpx::Client(kMetadataRequestLimit).Open(ctx, std::move(request)));
  // The body has to be read before the return, because the stream ends with this function. The
  // cast then copies just the head out of it.
  std::string body = httpx::Snippet(stream, kMaxAnswer);
  return httpx::Response{static_cast<const httpx::ResponseHead&>(stream), std::move(body)};
}

}  // namespace qv::mcpreg
