/*
 * Runs EnqueueViaWeb against a fake web server whose port and token stand in the configuration
 * while the test lasts.
 */
#include "runner/control/enqueue.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/config/testing.h"
#include "support/http_fake.h"
#include "support/matchers.h"

namespace qv::runner {
namespace {

TEST(EnqueueViaWebTest, SendsTheTokenAndAcceptsOnly200) {
  test::HttpFake web;
  const test::ScopedConfig config{{"WEB_PORT", std::to_string(web.Port())}, {"INTERNAL_API_TOKEN", "token"}};
  web.On("POST /api/tasks/7/enqueue", 200);
  // The body has 400 characters so that the 300 expected below show the cut, and 201 shows that
  // not every success code passes.
  web.On("POST /api/tasks/8/enqueue", 201, std::string(400, 'x'));
  EXPECT_OK(EnqueueViaWeb(Context::Background(), 7));
  EXPECT_EQ(web.Last().Header("X-Internal-Token"), "token");
  EXPECT_THAT(EnqueueViaWeb(Context::Background(), 8),
              test::FailsWith("enqueue answered 201: " + std::string(300, 'x')));
}

}  // namespace
}  // namespace qv::runner
