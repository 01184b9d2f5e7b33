#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "base/time.h"
#include "mcp/server/server.h"
#include "platform/httpapi/response.h"

// The streamable HTTP transport of the serving end, and the bearer-token check in front of it.
namespace qv::mcp {

inline constexpr size_t kMaxHttpBodyBytes = size_t{4} << 20;

inline constexpr ErrorKind kErrInvalidToken{"invalid token"};

// A client's close() sends no DELETE, so a session that sees no request for this long ends by itself, and
// past this many the least recently used one ends. A request for an ended session gets 404, on which the
// client starts a new one.
inline constexpr Duration kSessionIdleLimit = std::chrono::hours(1);
inline constexpr size_t kMaxSessions = 1000;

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
  void Open(std::string id, Session session);

  const Server& server_;
  Guarded<Sessions> sessions_;
};

// Gives the token information of a bearer token, or fails with kErrInvalidToken.
using TokenVerifier = std::function<Result<TokenInfo>(const Context& ctx, std::string_view token)>;

// Lets a request through only with "Authorization: Bearer <token>" that `verify` accepts; the refusals are
// 401 in plain text. The verified token's own text is kept under the extra key "token".
httpapi::Handler RequireBearerToken(TokenVerifier verify, std::shared_ptr<StreamableHttp> transport);

}  // namespace qv::mcp
