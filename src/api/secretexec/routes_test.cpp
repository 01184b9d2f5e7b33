#include "api/secretexec/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "support/scripted_agent.h"
#include "vault/secretbroker/secretbroker.h"

namespace qv::api::secretexec {
namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::StartsWith;

constexpr std::string_view kRoute = "/internal/tasks/AB-1/secret-exec";

class SecretExecTest : public test::RouteTest {
 protected:
  test::ScriptedAgent agent_;
  secretbroker::Opened session_ = secretbroker::Open("AB-1", "", {}, {{"KEY", "hidden-value"}});
  const test::ApiClient worker_ = Serve(Register);
  const test::ApiClient api_ = worker_.WithoutToken().WithHeader("X-Secret-Token", session_.Token);
};

TEST_F(SecretExecTest, OnlyTheRunsOwnTokenOpensIt) {
  agent_.Always(test::Script().Reply("${env:KEY}").Exit(3));
  const std::string body = json::Encode(json::Object{{"argv", json::Array{agent_.Path()}}, {"stdin", "in"}});
  EXPECT_EQ(api_.Post(kRoute, body).Body,
            R"({"exit_code":3,"stdout":"[KEY:hidden]\n","stderr":"","redactions":1})"
            "\n");
  EXPECT_EQ(agent_.Calls().at(0).Stdin, "in");

  EXPECT_EQ(worker_.Post(kRoute, body).Refusal(),
            "401 no secret broker session for this task — the token is missing, wrong, or the run has ended");
  EXPECT_EQ(api_.Post("/internal/tasks/AB-2/secret-exec", body).Status, 401);
  session_.Close.Release();
  EXPECT_EQ(api_.Post(kRoute, body).Status, 401);
  EXPECT_EQ(agent_.Calls().size(), 1u);
}

TEST_F(SecretExecTest, RefusesWhatCannotRun) {
  EXPECT_EQ(api_.Post(kRoute, "{}").Refusal(), "400 secretbroker: empty command");
  EXPECT_EQ(api_.Post(kRoute, R"({"argv":[""]})").Status, 400);
  EXPECT_EQ(api_.Post(kRoute).Refusal(), "422 invalid body: EOF");
  EXPECT_EQ(api_.Post(kRoute, R"({"stdin":")" + std::string(1 << 20, 'x') + R"("})").Status, 413);
  EXPECT_THAT(api_.Post(kRoute, R"({"argv":["hidden-value"]})").Refusal(),
              AllOf(StartsWith("500 "), HasSubstr("[KEY:hidden]")));
}

}  // namespace
}  // namespace qv::api::secretexec
