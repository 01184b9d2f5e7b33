#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "mcp/server/server.h"
#include "platform/httpapi/response.h"

// The streamable HTTP transport of the serving end, and the bearer-token check in front of it.
namespace qv::mcp {

inline constexpr size_t kMaxHttpBodyBytes = size_t{4} << 20;

inline constexpr ErrorKind kErrInvalidToken{"invalid token"};

// Answers each POST with one JSON response; it opens no stream of its own, so a GET is refused. A session
// begins with initialize and serves only the token that opened it.
class StreamableHttp {
 public:
  explicit StreamableHttp(const Server& server) : server_(server) {}

  // `token` is null when no check stands in front.
  httpapi::Reply Serve(const httpapi::Request& request, const TokenInfo* token);

 private:
  struct Session {
    std::string Token;
    std::string Version;
  };

  httpapi::Reply Post(const httpapi::Request& request, const TokenInfo* token);

  const Server& server_;
  Guarded<std::map<std::string, Session, std::less<>>> sessions_;
};

// Gives the token information of a bearer token, or fails with kErrInvalidToken.
using TokenVerifier = std::function<Result<TokenInfo>(const Context& ctx, std::string_view token)>;

// Lets a request through only with "Authorization: Bearer <token>" that `verify` accepts; the refusals are
// 401 in plain text. The verified token's own text is kept under the extra key "token".
httpapi::Handler RequireBearerToken(TokenVerifier verify, std::shared_ptr<StreamableHttp> transport);

}  // namespace qv::mcp
