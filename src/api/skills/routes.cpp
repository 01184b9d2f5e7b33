/*
 * Ties the skill paths to their handlers and to the access they ask for. GET routes are open and
 * all others need the token; a test walks the whole table for this, so a new route has to keep to
 * it.
 */
#include "api/skills/routes.h"

#include <functional>
#include <string_view>

#include "api/skills/handlers.h"

namespace qv::api::skills {

void Register(Router& router, const Deps& deps) {
  const auto add = [&](std::string_view pattern, Access access,
                       Reply (*handler)(const Deps&, const Request&)) {
    // Stores a copy of `deps` with the handler, so the caller's object need not outlive this call,
    // although what its pointers refer to must.
    router.Handle(pattern, access, std::bind_front(handler, deps));
  };
  add("GET /internal/skills", Access::kOpen, List);
  add("POST /internal/skills/sync", Access::kToken, Sync);
  add("PUT /internal/skills", Access::kToken, Upsert);
  add("DELETE /internal/skills/{name}", Access::kToken, Delete);
  add("GET /internal/skills/stats", Access::kOpen, Stats);
  add("GET /internal/skills/{name}", Access::kOpen, Read);
  // Shares its handler with the POST below; Export looks at the method to decide whether to
  // record.
  add("GET /internal/skills/{name}/export", Access::kOpen, Export);
  add("POST /internal/skills/{name}/export", Access::kToken, Export);
  add("POST /internal/skills/{name}/duplicate", Access::kToken, Duplicate);
  add("POST /internal/skills/import", Access::kToken, Import);
  add("POST /internal/tasks/{task_key}/skill-draft", Access::kToken, Draft);
  add("GET /internal/tasks/{task_key}/skill-suggestion", Access::kOpen, Suggest);
  add("POST /internal/skill-suggestions/{signature}/dismiss", Access::kToken, Dismiss);
  add("GET /internal/skills/{name}/publish-check", Access::kOpen, CheckPublish);
  add("POST /internal/skills/{name}/eval", Access::kToken, Eval);
  add("POST /internal/skills/enabled", Access::kToken, SetEnabled);
}

}  // namespace qv::api::skills
