#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/httpx/client.h"

// Finds out where, and for what, an HTTP server wants its clients to sign in.
namespace qv::mcpreg {

struct Authority {
  std::string Resource;  // What a token is asked for. It has the server's own origin.
  std::vector<std::string> Scopes;
  // All three are http or https addresses.
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string RegistrationEndpoint;
};

// Follows the server's protected-resource metadata (RFC 9728) to that of its first authorization server
// (RFC 8414 or OpenID Connect).
Result<Authority> FindAuthority(const Context& ctx, std::string_view server_url);

// Sends one request of a sign-in and keeps the first MiB of the answer.
Result<httpx::Response> OAuthDo(const Context& ctx, httpx::Request request);

// As much of a T as the answer's body gives, which may be nothing.
template <class T>
T ReadLeniently(const httpx::Response& response) {
  T record;
  json::DecodeFirstInto(response.Body, record).Ignore();
  return record;
}

}  // namespace qv::mcpreg
