/*
 * Picks the handler for a request and checks the caller's token before that handler runs. A call
 * compares the path as sent with its clean form, looks up the most specific route, authorizes, and
 * then gives the handler a copy of the request that carries the path's values. Handle() fills the
 * routes beforehand; a call only reads them.
 */
#include "platform/httpapi/router.h"

#include <stdexcept>
#include <utility>

#include "base/path.h"
#include "platform/httpapi/middleware.h"

namespace qv::httpapi {
namespace {

// Works on the path as it was sent, so that an escaped slash or dot stays part of its segment.
std::string Canonical(std::string_view raw_path) {
  std::string clean = path::kSlash.Clean(raw_path);
  // Clean() drops a trailing slash, but "/a/" and "/a" match different patterns, so it is put
  // back: "/a/../b/" gives "/b/". The root already has its slash.
  if (raw_path.ends_with('/') && clean != "/") clean += '/';
  return clean;
}

Response MovedTo(const std::string& path, const std::string& query) {
  return {.Status = 301, .Headers = {{"Location", query.empty() ? path : path + '?' + query}}};
}

}  // namespace

// live_token_ is declared before token_, so it is ready when the second initializer calls it.
Router::Router(std::function<std::string()> token) : live_token_(std::move(token)), token_(live_token_()) {}

Router::Router(std::string token) : Router([token = std::move(token)] { return token; }) {}

void Router::Handle(std::string_view pattern, Access access, Handler handler) {
  Route added{Pattern(pattern), access, std::move(handler)};
  for (const Route& route : routes_) {
    // Compared before the route is added, so a refused pattern leaves the routes as they were.
    if (route.Pattern.MatchesSameAs(added.Pattern)) {
      throw std::invalid_argument(fmt::format("route {} repeats {}", pattern, route.Pattern.Text()));
    }
  }
  routes_.push_back(std::move(added));
}

Reply Router::operator()(const Request& request) const {
  if (const std::string clean = Canonical(request.RawPath); clean != request.RawPath) {
    return MovedTo(clean, request.RawQuery);
  }
  const std::vector<std::string> path = PathSegments(request.RawPath);
  const Route* route = Find(request.Method, path);
  if (route == nullptr) {
    return WriteJSON(404, json::Object{{"error", "endpoint not found"}, {"path", request.Path}});
  }

  TRY(Authorize(request, route->Access));
  Request matched = request;
  matched.PathValues = route->Pattern.Values(path);
  return route->Handler(matched);
}

const Router::Route* Router::Find(std::string_view method, std::span<const std::string> path) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (!route.Pattern.Matches(method, path)) continue;
    // Where neither pattern is more specific than the other, the earlier route stays.
    if (best == nullptr || route.Pattern.MoreSpecificThan(best->Pattern)) best = &route;
  }
  return best;
}

Status Router::Authorize(const Request& request, Access access) const {
  switch (access) {
    case Access::kOpen:
      return {};
    case Access::kToken:
      return InternalAuth(request, token_);
    case Access::kStrict:
      return RequireInternalAuth(request, token_);
    case Access::kLiveToken:
      return InternalAuth(request, live_token_());
    case Access::kLiveStrict:
      return RequireInternalAuth(request, live_token_());
  }
  std::unreachable();
}

}  // namespace qv::httpapi
