#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "api/deps.h"
#include "base/context.h"
#include "platform/config/testing.h"
#include "support/api_client.h"  // IWYU pragma: export
#include "support/database.h"
#include "support/log_capture.h"

namespace qv::test {

// Serves route groups in this process, over a database and a state root of the test's own.
//
//   class ThingsTest : public test::RouteTest {
//    protected:
//     test::ApiClient api_ = Serve(things::Register);
//   };
//
//   EXPECT_EQ(api_.Get("/internal/things/7").Refusal(), "404 thing not found");
class RouteTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kToken = "route-test-token";

  RouteTest();

  // Serves the group with `deps_` and the configured token as they are now, on the clock of `ctx`. The
  // client sends that token.
  ApiClient Serve(const api::Registrar& group, const Context& ctx = Context::Background()) const;

  // The same as a worker without a database would.
  ApiClient ServeWithoutDatabase(const api::Registrar& group) const;

  LogCapture log_;
  ScopedConfig config_;  // Holds kToken.
  Database db_;
  api::Deps deps_;  // Holds the pool and the logger.
};

}  // namespace qv::test
