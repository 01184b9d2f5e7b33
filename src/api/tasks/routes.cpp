/*
 * Binds the task routes to their handlers: the GET routes are open, the POST routes need the
 * token. Handlers that use the database or the log get their own copy of the deps through
 * bind_front, so a later change to the caller's deps does not reach them.
 */
#include "api/tasks/routes.h"

#include <functional>

#include "api/tasks/handlers.h"

namespace qv::api::tasks {
namespace {

// Answers 501 for whatever key is given, without looking the task up.
Reply Prediction(const Request&) { return ErrorErr(501, "prediction not available"); }

}  // namespace

void Register(Router& router, const Deps& deps) {
  router.Handle("GET /internal/agent-registry", Access::kOpen, std::bind_front(AgentRegistry, deps));
  router.Handle("GET /internal/tasks", Access::kOpen, std::bind_front(List, deps));
  router.Handle("GET /internal/tasks/{task_key}", Access::kOpen, std::bind_front(Show, deps));
  router.Handle("GET /internal/tasks/{task_key}/log", Access::kOpen, ShowLog);
  router.Handle("GET /internal/tasks/{task_key}/prediction", Access::kOpen, Prediction);
  router.Handle("POST /internal/tasks/{task_key}/continue", Access::kToken, std::bind_front(Continue, deps));
  router.Handle("POST /internal/tasks/{task_key}/cancel", Access::kToken, std::bind_front(Cancel, deps));
  router.Handle("POST /internal/tasks/{task_key}/compact", Access::kToken, std::bind_front(Compact, deps));
  // Has one segment after tasks, so it cannot be taken for the action routes, which have two.
  router.Handle("POST /internal/tasks/create", Access::kToken, std::bind_front(Create, deps));
  router.Handle("POST /internal/tasks/{task_key}/run", Access::kToken, std::bind_front(RunAgain, deps));
}

}  // namespace qv::api::tasks
