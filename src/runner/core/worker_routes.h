#pragma once

#include <memory>

#include "base/guarded.h"
#include "platform/httpapi/request.h"
#include "platform/httpapi/response.h"

namespace qv::runner {

// The worker's own routes, as a run's own listener serves some of them in-process. The start-up binds the
// router once every service has filled in what its routes depend on; until then, and in a worker without
// routes, a request is answered 503. Any number of threads may call it.
class WorkerRoutes {
 public:
  void Bind(httpapi::Handler routes);

  httpapi::Reply operator()(const httpapi::Request& request) const;

 private:
  Snapshot<httpapi::Handler> routes_;
};

}  // namespace qv::runner
