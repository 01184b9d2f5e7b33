#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/url.h"
#include "platform/httpx/client.h"

namespace qv::httpx {

// One request and its response on a pooled connection, for Client's own use. It makes progress only inside
// its calls, on the caller's thread.
class Transfer {
 public:
  // `target` takes the place of the request's URL. Fails only where the HTTP library cannot be loaded.
  static Result<std::unique_ptr<Transfer>> Begin(const Client& client, const url::URL& target,
                                                 const Request& request);

  virtual ~Transfer() = default;

  virtual Result<ResponseHead> ReadHead(const Context& ctx) = 0;
  virtual Result<size_t> Read(const Context& ctx, std::span<char> buffer) = 0;
};

// How many idle connections to `origin`, such as "http://127.0.0.1:8000", wait in the pool.
size_t IdleConnections(std::string_view origin);

}  // namespace qv::httpx
