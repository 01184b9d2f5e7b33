/*
 * Sends bug reports through the real route to a fake support service and checks both ends: what
 * the service receives and what the caller is told. The fixture points SUPPORT_URL at the fake,
 * and single tests then replace the fake's answer or the address itself.
 */
#include "api/support/routes.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "base/text.h"
#include "support/http_fake.h"
#include "vault/redactor.h"
#include "vault/testing.h"

namespace qv::api::support {
namespace {

using ::testing::StartsWith;

class BugReportTest : public test::RouteTest {
 protected:
  BugReportTest() {
    // The address has a path and a trailing slash; the route registered below shows that the
    // prefix is kept and the slash is not doubled.
    config_.Set("SUPPORT_URL", service_.URL("/help/"));
    service_.On("POST /help/api/support/bug-report", 200, R"({"id": "T-42"})");
  }

  test::ApiResponse Report(std::string_view body) const {
    return api_.Post("/internal/support/bug-report", body);
  }

  // Built on the base fixture's database, which exists before this member and outlives it.
  test::ScopedVault vault_{&db_.Pool()};
  test::HttpFake service_;
  const test::ApiClient api_ = Serve(Register);
};

TEST_F(BugReportTest, RelaysTheReportWithItsLogsMasked) {
  vault::RegisterNamed("db", "hunter2-very-secret");
  // At over 3,000,000 bytes the log must be cut to 1 MiB. The secret stands at the very end, so it
  // survives only if the tail is kept, and must then be masked.
  const std::string log_text = std::string(3'000'000, 'x') + "\xC3\xA9 password hunter2-very-secret end";
  // Larger than the log limit and holding the secret's text, yet expected to arrive byte for byte,
  // since a cut or a mask would spoil the image.
  const std::string screenshot = "iVBORw0KGgo" + std::string(1'500'000, 'A') + "hunter2-very-secret";
  const json::Object body{
      {"subject", "  It broke \n"},
      {"message", "\n Steps below. "},
      {"attachments", json::Array{json::Object{{"filename", "worker.log"}, {"content", log_text}},
                                  json::Object{{"filename", "screen.PNG"}, {"content", screenshot}}}}};
  const test::ApiResponse answer = Report(json::Encode(body));
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(answer.JSON()["id"], "T-42");
  EXPECT_EQ(answer.JSON()["url"], service_.URL("/help/account/support/T-42"));

  const json::Value sent = service_.Last().JSON();
  EXPECT_EQ(sent["subject"], "It broke");
  EXPECT_EQ(sent["message"], "Steps below.");
  const std::string log = sent["attachments"][0]["content"].String();
  EXPECT_LE(log.size(), 1U << 20);
  // Shows that the limit is nearly filled: at least 1,048,536 of 1,048,576 bytes. The mask itself
  // shortens the text by only 8 bytes, from 19 to 11.
  EXPECT_GE(log.size(), (1U << 20) - 40);
  EXPECT_FALSE(log.contains("hunter2")) << log.substr(log.size() - 80);
  EXPECT_TRUE(log.ends_with("[db:secret] end"));
  EXPECT_EQ(sent["attachments"][1]["filename"], "screen.PNG");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of 1.5 million
  // characters on failure.
  EXPECT_TRUE(sent["attachments"][1]["content"].String() == screenshot) << "a screenshot is never cut";
  EXPECT_EQ(sent["installation"]["service"], "worker");
  EXPECT_TRUE(sent["installation"].Has("semver") && sent["installation"].Has("arch"));
}

TEST_F(BugReportTest, EachRefusalHasItsSentence) {
  struct Case {
    int Status;
    std::string Body;
    int Answer;
    std::string Detail;
  };
  // Refusals from 400 up keep their status. A 302 or 201 is a refusal too, but its status would
  // look like success or a redirect, so it becomes 502; the 201 does so even with an id in its
  // body. A 503 and a malformed 200 are failures of the service, also 502.
  for (const auto& [status, body, wanted_status, detail] : std::vector<Case>{
           {429, R"({"error": "rate_limited"})", 429,
            "Too many bug reports from this address — try again in an hour."},
           {422, R"({"error": "invalid_request"})", 422,
            "The support service rejected the report — check that the subject has 3–120 characters and the "
            "description 10–4000."},
           {413, R"({"error": "attachment_too_large"})", 413, "A log file is too large to attach."},
           {400, R"({"error": "subject_missing"})", 400, "subject_missing"},
           {400, "", 400, "The support service refused the report (HTTP 400)."},
           {403, R"({"error": "http_blocked"})", 403, "The support service refused the report (HTTP 403)."},
           {302, "", 502, "The support service refused the report (HTTP 302)."},
           {201, R"({"id": "T-1"})", 502, "The support service refused the report (HTTP 201)."},
           {503, "", 502, "the support service failed (HTTP 503)"},
           {200, "[1]", 502, "the support service returned a malformed response"},
       }) {
    service_.On("POST /help/api/support/bug-report", status, body);
    const test::ApiResponse answer = Report(R"({"subject": "s", "message": "m"})");
    EXPECT_EQ(answer.Status, wanted_status) << status << " " << body;
    EXPECT_EQ(answer.JSON()["detail"], detail) << status << " " << body;
  }
  // An id that is not a string still counts as success, but the link then leads to the support
  // page without a ticket. The empty report also shows that required fields are left to the
  // service to judge.
  service_.On("POST /help/api/support/bug-report", 200, R"({"id": 7})");
  EXPECT_EQ(Report("{}").JSON()["url"], service_.URL("/help/account/support/"));
}

TEST_F(BugReportTest, RefusesBadBodiesAndAMissingService) {
  EXPECT_EQ(Report("{not json").Status, 400);
  EXPECT_EQ(Report("{not json").JSON()["detail"], "invalid JSON body");
  EXPECT_EQ(Report(R"({"subject": 5})").Status, 400);
  // Leading spaces are valid JSON, so only the size of 9 MiB can cause this refusal, and its 413
  // must not turn into the 400 for bad JSON.
  EXPECT_EQ(Report(std::string(9 << 20, ' ') + "{}").Status, 413);

  // The route reads the configuration on each request, so a new address takes effect without
  // serving again.
  config_.Set("SUPPORT_URL", test::UnreachableURL());
  const test::ApiResponse unreachable = Report("{}");
  EXPECT_EQ(unreachable.Status, 502);
  EXPECT_THAT(unreachable.JSON()["detail"].String(), StartsWith("could not reach http://127.0.0.1:"));

  config_.Set("SUPPORT_URL", " ");
  const test::ApiResponse unset = Report("{}");
  EXPECT_EQ(unset.Status, 502);
  EXPECT_EQ(unset.JSON()["detail"],
            "bug reports are not configured — set SUPPORT_URL to the support service's address");
  // Covers the whole test: the bad bodies above had to be stopped before anything was sent.
  EXPECT_EQ(service_.Count(), 0U);
}

}  // namespace
}  // namespace qv::api::support
