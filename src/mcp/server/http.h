#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/time.h"
#include "mcp/server/server.h"
#include "platform/httpapi/response.h"

// The streamable HTTP transport of the serving end, and the bearer-token check in front of it.
namespace qv::mcp {

inline constexpr size_t kMaxHttpBodyBytes = size_t{4} << 20;

inline constexpr ErrorKind kErrInvalidToken{"invalid token"};

// A client's close() sends no DELETE, so a session that sees no request for this long ends by itself. A
// token that opens more than its bound gives up its own least recently used session, and so does one that
// opens a session when all are taken; a token that then has none to give up is refused with 503, so that one
// peer never ends another's sessions. A request for an ended session gets 404, on which the client starts
// a new one.
inline constexpr Duration kSessionIdleLimit = std::chrono::hours(1);
inline constexpr size_t kMaxSessions = 1000;
inline constexpr size_t kMaxSessionsPerToken = 100;

// Answers each POST with one JSON response; it opens no stream of its own, so a GET is refused. A session
// begins with initialize and serves only the token that opened it. A batch is one array of answers where
// the session's revision allows batches, and refused where it does not. A call that the client cancels
// with a notification in another request is ended, and its request answered with 202 and no message.
class StreamableHttp {
 public:
  explicit StreamableHttp(const Server& server) : server_(server) {}

  // `token` is null when no check stands in front.
  httpapi::Reply Serve(const httpapi::Request& request, const TokenInfo* token);

 private:
  struct Session {
    std::string Token;
    std::string Version;
    Time LastUsed{};
    std::shared_ptr<InFlightCalls> Calls = std::make_shared<InFlightCalls>();
  };
  using Sessions = std::map<std::string, Session, std::less<>>;

  httpapi::Reply Post(const httpapi::Request& request, const TokenInfo* token);
  // The live session of that id, marked as used; null when there is none or it has expired.
  static Session* Find(Sessions& sessions, std::string_view id, Time now);
  // Whether the session is kept within the bounds; see kMaxSessionsPerToken.
  bool Open(std::string id, Session session);

  const Server& server_;
  Guarded<Sessions> sessions_;
};

// The names by which a client may reach the server: those of loopback (localhost, the names below it and the
// loopback addresses), the address that it listens on and those that the operator adds. A web page whose DNS
// name was rebound to this machine sends its own name as Host and Origin, and is turned away before anything
// else is asked of the request.
class HostCheck {
 public:
  // `setting` names where the operator adds names, for the reason of a refusal.
  HostCheck(std::string_view listen_host, const std::vector<std::string>& extra, std::string setting);

  // Why the request may not pass: a Host that names none of them, or an Origin that is present and names
  // none of them; empty when it may.
  std::string Refusal(const httpapi::Request& request) const;

 private:
  bool Allowed(std::string_view hostname) const;

  std::vector<std::string> names_;
  std::string setting_;
};

// Answers a request that `check` refuses with 403 and the reason in plain text; passes the rest to `next`.
httpapi::Handler RequireKnownHost(HostCheck check, httpapi::Handler next);

// Gives the token information of a bearer token, or fails with kErrInvalidToken.
using TokenVerifier = std::function<Result<TokenInfo>(const Context& ctx, std::string_view token)>;

// Lets a request through only with "Authorization: Bearer <token>" that `verify` accepts; the refusals are
// 401 in plain text. The verified token's own text is kept under the extra key "token".
httpapi::Handler RequireBearerToken(TokenVerifier verify, std::shared_ptr<StreamableHttp> transport);

}  // namespace qv::mcp
