#include "api/skilllibraries/routes.h"

#include <functional>

#include "api/skilllibraries/handlers.h"

namespace qv::api::skilllibraries {

void Register(Router& router, const Deps& deps) {
  router.Handle("GET /internal/skill-sources", Access::kOpen, std::bind_front(List, deps));
  router.Handle("POST /internal/skill-sources", Access::kToken, std::bind_front(Create, deps));
  router.Handle("PATCH /internal/skill-sources/{id}", Access::kToken, std::bind_front(Change, deps));
  router.Handle("DELETE /internal/skill-sources/{id}", Access::kToken, std::bind_front(Delete, deps));
  router.Handle("POST /internal/skill-sources/{id}/sync", Access::kToken, std::bind_front(Sync, deps));
  router.Handle("POST /internal/skill-sources/{id}/update", Access::kToken, std::bind_front(Update, deps));
  router.Handle("POST /internal/skill-sources/{id}/install", Access::kToken, std::bind_front(Install, deps));
  router.Handle("POST /internal/skill-sources/{id}/rollback", Access::kToken,
                std::bind_front(Rollback, deps));
  router.Handle("GET /internal/skill-sources/{id}/catalog", Access::kOpen, std::bind_front(Catalog, deps));
  router.Handle("GET /internal/skill-source-kinds", Access::kOpen, ListKinds);
  router.Handle("GET /internal/skills/{name}/diff", Access::kToken, std::bind_front(Diff, deps));
}

}  // namespace qv::api::skilllibraries
