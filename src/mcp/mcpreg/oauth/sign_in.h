#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/collections.h"
#include "base/context.h"
#include "base/guarded.h"
#include "base/result.h"
#include "mcp/mcpreg/records.h"

// Signs the worker in to an HTTP server: OAuth's authorization code with PKCE, as a public client that
// registers itself. Errors may quote the other side, so redact them before they are shown.
namespace qv::mcpreg {

inline constexpr ErrorKind kErrUnknownSignIn{"unknown or expired sign-in — start the sign-in again"};
inline constexpr ErrorKind kErrNotHttp{"OAuth sign-in is only for http servers"};
inline constexpr ErrorKind kErrBadRedirectURI{
    "redirect_uri must be an http(s) URL ending in /api/mcp-servers/oauth/callback"};

inline constexpr std::string_view kAuthorizationHeader = "Authorization";

// Where a server's token is kept in the vault.
std::string OAuthTokenRef(std::string_view server_name);

// Whether it is the dashboard's callback page, on whichever host.
bool ValidRedirectURI(std::string_view uri);

struct OAuthStartResult {
  std::string AuthorizeURL;  // For the operator's browser.
  std::string State;

  static void Fields(auto& self, auto&& field) {
    field("authorize_url", self.AuthorizeURL);
    field("state", self.State);
  }
};

struct OAuthGrant {
  int64_t ServerID = 0;
  std::string ServerURL;  // As it was when the sign-in started.
  std::string BearerToken;
};

// The sign-ins in progress. Each can be finished once, within 10 minutes. Safe on any thread.
class SignIns {
 public:
  Result<OAuthStartResult> Start(const Context& ctx, std::string_view redirect_uri, const Server& server);

  // Exchanges the code. Whatever the outcome, the sign-in is over.
  Result<OAuthGrant> Finish(const Context& ctx, std::string_view state, std::string_view code);

  void Abandon(std::string_view state) { Take(state); }

 private:
  struct Pending {
    int64_t ServerID = 0;
    std::string ServerURL;
    std::string ClientID;
    std::string TokenEndpoint;
    std::string RedirectURI;
    std::string Verifier;
    std::string Resource;
    Time Created{};

    bool Expired(Time now) const { return now - Created > 10min; }
  };

  std::optional<Pending> Take(std::string_view state);

  Guarded<StringMap<Pending>> pending_;
};

}  // namespace qv::mcpreg
