#include "app/routes.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "api/testing.h"
#include "base/collections.h"

namespace qv::app {
namespace {

using httpapi::Access;

using RouteTableTest = test::RouteTest;

TEST_F(RouteTableTest, EveryWriteNeedsTheTokenButForAKnownFew) {
  const StringSet open_writes = {
      "POST /internal/update/check", "POST /internal/generate-task",
      "POST /internal/tasks/{task_key}/secret-exec",  // Checks the run's own token.
  };
  const httpapi::Router router = NewRouter(deps_);
  for (const httpapi::Router::Route& route : router.Routes()) {
    const std::string& pattern = route.Pattern.Text();
    if (pattern.starts_with("GET ") || open_writes.contains(pattern)) continue;
    EXPECT_NE(route.Access, Access::kOpen) << pattern;
  }
}

TEST_F(RouteTableTest, ALaterTokenReachesOnlyTheLiveLevels) {
  const std::vector<api::Registrar> extra = {[](httpapi::Router& router, const api::Deps&) {
    const auto crash = [](const httpapi::Request&) -> httpapi::Reply {
      throw std::runtime_error("admitted");
    };
    router.Handle("GET /fixed", Access::kStrict, crash);
    router.Handle("GET /live", Access::kLiveStrict, crash);
  }};
  const test::ApiClient api(New(deps_, extra), "later");
  config_.Set("INTERNAL_API_TOKEN", "later");
  EXPECT_EQ(api.Get("/fixed").Status, 401);
  EXPECT_EQ(api.Get("/live").Refusal(), "500 internal error");
  EXPECT_TRUE(log_.Contains("recover=admitted")) << log_.Text();
}

}  // namespace
}  // namespace qv::app
