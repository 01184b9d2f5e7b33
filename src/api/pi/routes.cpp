#include "api/pi/routes.h"

#include <functional>

#include "api/pi/handlers.h"

namespace qv::api::pi {

void Register(Router& router, const Deps& deps) {
  router.Handle("GET /internal/pi/status", Access::kOpen, std::bind_front(PiStatus, deps));
  router.Handle("POST /internal/pi/install", Access::kToken, PiInstall);
  router.Handle("POST /internal/pi/test", Access::kToken, std::bind_front(PiTest, deps));
  router.Handle("POST /internal/pi/scan", Access::kToken, std::bind_front(PiScan, deps));
  router.Handle("POST /internal/pi/import", Access::kToken, std::bind_front(PiImport, deps));
  router.Handle("GET /internal/pi/packages", Access::kOpen, std::bind_front(PiPackages, deps));
  router.Handle("POST /internal/pi/packages/install", Access::kToken,
                std::bind_front(PiPackageInstall, deps));
}

}  // namespace qv::api::pi
