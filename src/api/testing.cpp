/*
 * Puts one route group on a fresh router and moves that router into a client that calls it within
 * the test process. Serve passes the fixture's deps, ServeWithoutDatabase a copy whose pool is
 * null, so the fixture's own stay unchanged.
 */
#include "api/testing.h"

#include <string>
#include <utility>

#include "platform/config/config.h"

namespace qv::test {
namespace {

std::string ConfiguredToken() { return config::Current()->InternalAPIToken; }

ApiClient ServeWith(const api::Registrar& group, const api::Deps& deps, const Context& ctx) {
  // The router is given the function, the client the token as it is now.
  httpapi::Router router(ConfiguredToken);
  group(router, deps);
  return ApiClient(std::move(router), ConfiguredToken(), ctx);
}

}  // namespace

RouteTest::RouteTest()
    : config_({{"INTERNAL_API_TOKEN", std::string(kToken)}}),
      deps_{.Pool = &db_.Pool(), .Log = log_.Logger()} {}

ApiClient RouteTest::Serve(const api::Registrar& group, const Context& ctx) const {
  return ServeWith(group, deps_, ctx);
}

ApiClient RouteTest::ServeWithoutDatabase(const api::Registrar& group) const {
  api::Deps deps = deps_;
  deps.Pool = nullptr;
  return ServeWith(group, deps, Context::Background());
}

}  // namespace qv::test
