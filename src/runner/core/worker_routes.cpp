/*
 * Serves each request from the handler that was current when it came in; a Bind meanwhile leaves
 * that handler alive until it returns.
 */
#include "runner/core/worker_routes.h"

#include <utility>

namespace qv::runner {

void WorkerRoutes::Bind(httpapi::Handler routes) { routes_.Store(std::move(routes)); }

httpapi::Reply WorkerRoutes::operator()(const httpapi::Request& request) const {
  const std::shared_ptr<const httpapi::Handler> routes = routes_.Load();
  if (!*routes) return httpapi::DetailErr(503, "the worker is still starting");
  return (*routes)(request);
}

}  // namespace qv::runner
