/*
 * Puts together the worker's HTTP interface. Each area of the API adds its own routes to one
 * router, the caller's additional registrars follow, and the finished router is wrapped in request
 * logging and recovery. The bare router can also be had by itself, which lets a test list its
 * routes without serving anything.
 */
#include "app/routes.h"

#include "api/artifacts/image_watch.h"
#include "api/artifacts/routes.h"
#include "api/assistant/routes.h"
#include "api/assistanttools/routes.h"
#include "api/backups/routes.h"
#include "api/core/routes.h"
#include "api/corpus/routes.h"
#include "api/decisions/routes.h"
#include "api/deploys/routes.h"
#include "api/env/routes.h"
#include "api/gitpanel/routes.h"
#include "api/goals/routes.h"
#include "api/integrations/routes.h"
#include "api/mcp/routes.h"
#include "api/memory/routes.h"
#include "api/messages/routes.h"
#include "api/patches/routes.h"
#include "api/pi/routes.h"
#include "api/repomaps/routes.h"
#include "api/repos/routes.h"
#include "api/review/routes.h"
#include "api/runs/routes.h"
#include "api/schedules/routes.h"
#include "api/scripttasks/routes.h"
#include "api/secretexec/routes.h"
#include "api/sessions/routes.h"
#include "api/setup/routes.h"
#include "api/skilllibraries/routes.h"
#include "api/skills/routes.h"
#include "api/support/routes.h"
#include "api/taskdrafts/routes.h"
#include "api/tasks/routes.h"
#include "api/vault/routes.h"
#include "api/webhooks/routes.h"
#include "api/workflows/routes.h"
#include "platform/config/config.h"
#include "platform/httpapi/middleware.h"

namespace qv::app {

// The dependencies must be complete before this call, since they help decide which routes exist: a
// worker with a running consumer and a scheduler has more of them. The additional registrars are
// read only during the call, so one that joins the caller's list later adds no route to this
// router.
httpapi::Router NewRouter(const api::Deps& deps, std::span<const api::Registrar> extra) {
  // The router gets a function instead of the token itself, so each time it asks, it reads the
  // token from the settings that are current then, not from those at startup.
  httpapi::Router router([] { return config::Current()->InternalAPIToken; });
  api::artifacts::Register(router, deps);
  api::artifacts::RegisterImageWatch(router, deps);
  api::backups::Register(router, deps);
  api::assistant::Register(router, deps);
  // The assistant, like the artifacts above, registers in two parts, and leaving out either call
  // would drop its routes without a compile error.
  api::assistant::RegisterActions(router, deps);
  api::assistanttools::Register(router, deps);
  api::core::Register(router, deps);
  api::corpus::Register(router, deps);
  api::decisions::Register(router, deps);
  api::deploys::Register(router, deps);
  api::env::Register(router, deps);
  api::gitpanel::Register(router, deps);
  api::goals::Register(router, deps);
  api::integrations::Register(router, deps);
  api::mcp::Register(router, deps);
  api::memory::Register(router, deps);
  api::messages::Register(router, deps);
  api::patches::Register(router, deps);
  api::pi::Register(router, deps);
  api::repomaps::Register(router, deps);
  api::repos::Register(router, deps);
  api::review::Register(router, deps);
  api::runs::Register(router, deps);
  api::schedules::Register(router, deps);
  api::scripttasks::Register(router, deps);
  api::secretexec::Register(router, deps);
  api::sessions::Register(router, deps);
  api::setup::Register(router, deps);
  api::skilllibraries::Register(router, deps);
  api::skills::Register(router, deps);
  api::support::Register(router, deps);
  api::taskdrafts::Register(router, deps);
  api::tasks::Register(router, deps);
  api::vault::Register(router, deps);
  api::webhooks::Register(router, deps);
  api::workflows::Register(router, deps);
  // These come after the built-in areas and get the same router and dependencies.
  for (const api::Registrar& add : extra) add(router, deps);
  return router;
}

httpapi::Handler New(const api::Deps& deps, std::span<const api::Registrar> extra) {
  // Recovery is the outermost layer, so it encloses the request log as well as the routes; a
  // request passes through recovery, then the log, then the router.
  return httpapi::Recovery(deps.Log, httpapi::RequestLog(deps.Log, NewRouter(deps, extra)));
}

}  // namespace qv::app
