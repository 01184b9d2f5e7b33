/*
 * Answers questions about the worker itself and binds them, with the readiness, rotation and
 * status handlers, to their paths. Handlers that use the database receive the pool pointer when
 * Register runs, so a pool put into Deps later does not reach them. Releasing elevation is the one
 * route here that asks for a token.
 */
#include "api/core/routes.h"

#include <functional>

#include "api/core/ready.h"
#include "api/core/rotation.h"
#include "api/core/status.h"
#include "base/json.h"
#include "os/env.h"
#include "platform/config/config.h"
#include "platform/elevate/elevate.h"
#include "platform/update/update.h"
#include "platform/version/version.h"

namespace qv::api::core {
namespace {

// Ordered keeps status ahead of service; a plain Object is written with its keys sorted, which
// would swap them.
Reply Health(const Request&) {
  return WriteJSON(200, json::Object::Ordered({{"status", "ok"}, {"service", kServiceName}}));
}

Reply Version(const Request&) { return WriteJSON(200, version::Current()); }

Reply UpdateStatus(db::Pool* pool, const Request& request) {
  return WriteJSON(200, update::Get(request.Ctx, pool));
}

// A check that fails is still answered with 200, and the failure stands in the error field.
Reply UpdateCheck(db::Pool* pool, const Request& request) {
  return WriteJSON(200, update::Check(request.Ctx, pool));
}

// The elevated value comes from the same Detect that ElevationRelease consults, so a caller can
// learn here whether a release would be refused with 409.
Reply Elevation(const Request&) {
  const elevate::Facts& facts = elevate::Detect();
  return WriteJSON(200, json::Object{{"elevated", facts.Elevated},
                                     {"sudo", facts.Sudo},
                                     {"os", facts.OS},
                                     {"summary", facts.Summary()},
                                     {"scope", os::Getenv(elevate::kScopeVariable)},
                                     {"admin_tasks_enabled", config::AdminTasksEnabled()}});
}

// The answer still goes out, because a stopping server lets its requests finish.
Reply ElevationRelease(const Deps& deps, const Request&) {
  if (!elevate::Detect().Elevated) return ErrorErr(409, "the worker is not elevated");
  deps.ReleaseElevation();
  return WriteJSON(202, json::Object{{"released", true}});
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  router.Handle("GET /health", Access::kOpen, Health);
  router.Handle("GET /ready", Access::kOpen, std::bind_front(Ready, deps.Pool, deps.Log));
  router.Handle("GET /internal/elevation", Access::kOpen, Elevation);
  router.Handle("POST /internal/elevation/release", Access::kToken, std::bind_front(ElevationRelease, deps));
  router.Handle("GET /internal/version", Access::kOpen, Version);
  router.Handle("GET /internal/update/status", Access::kOpen, std::bind_front(UpdateStatus, deps.Pool));
  router.Handle("POST /internal/update/check", Access::kOpen, std::bind_front(UpdateCheck, deps.Pool));
  router.Handle("GET /internal/rotation/availability", Access::kOpen,
                std::bind_front(RotationAvailability, deps.Pool));
  // WorkerStatus dereferences the pool and calls ConsumerRunning without testing either, so unless
  // both are there the path stays unregistered and answers 404.
  if (deps.Pool != nullptr && deps.ConsumerRunning) {
    router.Handle("GET /internal/status", Access::kOpen, std::bind_front(WorkerStatus, deps));
  }
}

}  // namespace qv::api::core
