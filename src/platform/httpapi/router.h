#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpapi/pattern.h"
#include "platform/httpapi/request.h"
#include "platform/httpapi/response.h"

namespace qv::httpapi {

// Who may call a route, judged by the header X-Internal-Token.
enum class Access {
  kOpen,
  kToken,       // The token of the moment the router was made, if there was one.
  kStrict,      // The same, but nobody when there was none.
  kLiveToken,   // As kToken, with the token read at each request.
  kLiveStrict,  // As kStrict, with the token read at each request.
};

// Sends each request to the route with the most specific pattern:
//
//   router.Handle("POST /internal/tasks/{task_key}/cancel", Access::kToken, std::bind_front(Cancel, deps));
//
// A request that matches none, if only by its method, gets 404; a path with repeated slashes or dot segments
// is redirected to its clean form. Once the routes are in, any number of threads may call it.
class Router {
 public:
  struct Route {
    httpapi::Pattern Pattern;
    httpapi::Access Access;
    httpapi::Handler Handler;
  };

  // `token` gives the configured token, empty when there is none.
  explicit Router(std::function<std::string()> token);
  explicit Router(std::string token = {});

  // A malformed pattern, or one that matches the same requests as an earlier one, is a crash.
  void Handle(std::string_view pattern, Access access, Handler handler);

  Reply operator()(const Request& request) const;

  const std::vector<Route>& Routes() const { return routes_; }

 private:
  const Route* Find(std::string_view method, std::span<const std::string> path) const;
  Status Authorize(const Request& request, Access access) const;

  std::function<std::string()> live_token_;
  std::string token_;
  std::vector<Route> routes_;
};

}  // namespace qv::httpapi
