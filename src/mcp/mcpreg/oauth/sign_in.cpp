/*
 * Runs a sign-in in two halves that meet in a map keyed by a random state. Start finds the
 * server's endpoints, registers a client, and files a Pending entry under the state it puts in the
 * authorize address. Finish takes that entry out and trades the code, with the kept verifier, for
 * a bearer token at the token endpoint that Start recorded. An entry is filed only after each step
 * of Start that can fail has succeeded, and the map is not locked during a network call.
 */
#include "mcp/mcpreg/oauth/sign_in.h"

#include <utility>

#include <fmt/core.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"
#include "mcp/mcpreg/formats.h"
#include "mcp/mcpreg/oauth/metadata.h"

namespace qv::mcpreg {
namespace {

constexpr std::string_view kCallbackPath = "/api/mcp-servers/oauth/callback";
constexpr size_t kVerifierBytes = 32;
constexpr size_t kStateBytes = 24;

// What the registration endpoint or the token endpoint answers.
struct Answer {
  // A field that the body leaves out stays empty, and the callers test for that.
  std::string ClientID;
  std::string AccessToken;
  std::string TokenType;
  std::string Error;
  std::string ErrorDescription;

  static void Fields(auto& self, auto&& field) {
    field("client_id", self.ClientID);
    field("access_token", self.AccessToken);
    field("token_type", self.TokenType);
    field("error", self.Error);
    field("error_description", self.ErrorDescription);
  }
};

Result<std::string> RegisterClient(const Context& ctx, std::string_view endpoint,
                                   std::string_view redirect_uri) {
  // With "none" the client gets by without a secret, so ExchangeCode sends only the client id, and
  // the verifier proves that the code is redeemed by whoever started the sign-in.
  const json::Object client{{"client_name", "Quorvantelisk"},
                            {"redirect_uris", json::Array{redirect_uri}},
                            {"grant_types", json::Array{"authorization_code"}},
                            {"response_types", json::Array{"code"}},
                            {"token_endpoint_auth_method", "none"}};
  const httpx::Response response =
      TRY(OAuthDo(ctx, httpx::PostJSON(endpoint, client)).Wrap("client registration"));
  const auto answer = ReadLeniently<Answer>(response);
  // A success status alone is not enough, since without an id there is nothing to authorize with.
  if (response.OK() && !answer.ClientID.empty()) return answer.ClientID;
  // With neither error field set, the joined text is a single space, so the test has to be for
  // blank, not empty, to fall back to, say, "HTTP 400".
  return Errorf("client registration failed: {}", FirstNonBlank(answer.Error + ' ' + answer.ErrorDescription,
                                                                fmt::format("HTTP {}", response.Status)));
}

Result<std::string> ExchangeCode(const Context& ctx, std::string_view endpoint, const url::Values& form) {
  const httpx::Response response =
      TRY(OAuthDo(ctx, httpx::Post(endpoint, "application/x-www-form-urlencoded", form.Encode()))
              .Wrap("token exchange"));
  const auto answer = ReadLeniently<Answer>(response);
  if (!response.OK() || answer.AccessToken.empty()) {
    // "invalid_grant" with the description "code expired" reads "invalid_grant: code expired".
    // With both empty, the status stands in.
    const std::string why =
        answer.Error + (answer.ErrorDescription.empty() ? "" : ": " + answer.ErrorDescription);
    return Errorf("token exchange failed: {}", Or(why, fmt::format("HTTP {}", response.Status)));
  }
  // An answer that names no type is taken as bearer, and "Bearer" and "bearer" count alike.
  if (!answer.TokenType.empty() && !EqualFold(answer.TokenType, "bearer")) {
    return Errorf("unsupported token type {}", Quoted(answer.TokenType));
  }
  return answer.AccessToken;
}

// The endpoint keeps those of its own parameters that `query` does not name.
Result<std::string> WithQuery(std::string_view endpoint, url::Values query) {
  url::URL address = TRY(url::Parse(endpoint));
  const url::Values own = address.Query();
  for (const auto& [name, values] : own.All()) {
    // The name is checked once, before its values are added, so an endpoint's a=1&a=2 keeps both
    // values. An endpoint's own "state" is dropped in favour of the one in `query`.
    if (query.Has(name)) continue;
    for (const std::string& value : values) query.Add(name, value);
  }
  address.RawQuery = query.Encode();
  return address.String();
}

}  // namespace

std::string OAuthTokenRef(std::string_view server_name) {
  return SecretRef(server_name, kAuthorizationHeader);
}

bool ValidRedirectURI(std::string_view uri) {
  const Result<url::URL> parsed = url::Parse(uri);
  // The path has to match as a whole: a prefix before /api, a query or a fragment makes the
  // address invalid.
  return parsed && parsed->IsHttp() && parsed->Path == kCallbackPath && parsed->RawQuery.empty() &&
         parsed->Fragment.empty();
}

Result<OAuthStartResult> SignIns::Start(const Context& ctx, std::string_view redirect_uri,
                                        const Server& server) {
  // Both checks come before the first request, so a refused call registers no client.
  if (server.Transport != kHttp || server.URL.empty()) return kErrNotHttp;
  if (!ValidRedirectURI(redirect_uri)) return kErrBadRedirectURI;
  const Authority authority = TRY(FindAuthority(ctx, server.URL));
  const std::string client_id = TRY(RegisterClient(ctx, authority.RegistrationEndpoint, redirect_uri));

  const std::string verifier = crypto::RandomToken(kVerifierBytes);
  const std::string state = crypto::RandomToken(kStateBytes);
  // The address carries only the verifier's SHA-256, in the unpadded base64url that S256 calls
  // for. The verifier itself stays in the pending entry until Finish sends it.
  url::Values query{{"response_type", "code"},
                    {"client_id", client_id},
                    {"redirect_uri", redirect_uri},
                    {"code_challenge", Base64Encode(crypto::Sha256(verifier), Base64::kRawURL)},
                    {"code_challenge_method", "S256"},
                    {"state", state},
                    {"resource", authority.Resource}};
  // Scopes "read" and "write" become "read write". Without any, the parameter is left out and the
  // choice falls to the authorization server.
  if (!authority.Scopes.empty()) query.Set("scope", Join(authority.Scopes, " "));
  std::string authorize_url = TRY(WithQuery(authority.AuthorizationEndpoint, std::move(query)));

  const Time now = ctx.Now();
  const auto pending = pending_.Lock();
  // This clears out the sign-ins that were neither finished nor abandoned, which would otherwise
  // pile up.
  std::erase_if(*pending, [now](const auto& entry) { return entry.second.Expired(now); });
  (*pending)[state] = {.ServerID = server.ID,
                       .ServerURL = server.URL,
                       .ClientID = client_id,
                       .TokenEndpoint = authority.TokenEndpoint,
                       .RedirectURI = std::string(redirect_uri),
                       .Verifier = verifier,
                       .Resource = authority.Resource,
                       .Created = now};
  return OAuthStartResult{std::move(authorize_url), state};
}

Result<OAuthGrant> SignIns::Finish(const Context& ctx, std::string_view state, std::string_view code) {
  // Taking the entry before any check is what makes a state good for one try: an expired entry, an
  // empty code or a failed exchange uses it up too.
  const std::optional<Pending> pending = Take(state);
  if (!pending || pending->Expired(ctx.Now())) return kErrUnknownSignIn;
  if (code.empty()) return Error("the authorization server returned no code");
  // OAuth wants the same redirect_uri here as in the authorize request, so it comes from the entry
  // and not from the caller.
  const url::Values form{{"grant_type", "authorization_code"},   {"code", code},
                         {"redirect_uri", pending->RedirectURI}, {"client_id", pending->ClientID},
                         {"code_verifier", pending->Verifier},   {"resource", pending->Resource}};
  std::string token = TRY(ExchangeCode(ctx, pending->TokenEndpoint, form));
  return OAuthGrant{pending->ServerID, pending->ServerURL, std::move(token)};
}

std::optional<SignIns::Pending> SignIns::Take(std::string_view state) {
  // Lookup and removal happen under one lock, so of two calls with the same state just one gets
  // the entry. The lock is released at the end of this statement.
  auto entry = pending_.Lock()->extract(std::string(state));
  if (!entry) return std::nullopt;
  return std::move(entry.mapped());
}

}  // namespace qv::mcpreg
