#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/http_fake.h"
#include "support/worker.h"

namespace qv::test {
namespace {

TEST(SupportTest, ABugReportReachesTheConfiguredServiceOnly) {
  HttpFake service;
  service.On("POST /api/support/bug-report", 200, R"({"id": "T-9"})");
  Worker worker({.Settings = {{"SUPPORT_URL", service.URL()}}});
  const json::Object report{
      {"subject", "Broken"},
      {"message", "It broke."},
      {"attachments", json::Array{json::Object{{"filename", "worker.log"}, {"content", "line one"}}}}};

  EXPECT_EQ(worker.Api().WithoutToken().Post("/internal/support/bug-report", json::Encode(report)).Status,
            401);
  const ApiResponse sent = worker.Api().Post("/internal/support/bug-report", json::Encode(report));
  ASSERT_EQ(sent.Status, 200) << sent.Body;
  EXPECT_EQ(sent.JSON()["url"], service.URL("/account/support/T-9"));
  EXPECT_EQ(service.Last().JSON()["attachments"][0]["content"], "line one");

  worker.Configure({{"SUPPORT_URL", ""}});
  worker.Restart();
  const ApiResponse refused = worker.Api().Post("/internal/support/bug-report", json::Encode(report));
  EXPECT_EQ(refused.Status, 502);
  EXPECT_EQ(refused.JSON()["detail"],
            "bug reports are not configured — set SUPPORT_URL to the support service's address");
  EXPECT_EQ(service.Count(), 1U);
}

}  // namespace
}  // namespace qv::test
