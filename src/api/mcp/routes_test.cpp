/*
 * Runs the registry's routes against a fake MCP server, from creating a server through discovery,
 * approval and attachment to its deletion. The fixture creates "docs", which gets id 1, with a
 * header that refers to a secret not yet in the vault. Discovery therefore fails until a test puts
 * that secret in. The other tests cover refusals, access without the token, the vendor report and
 * the client configuration.
 */
#include "api/mcp/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "mcp/testing.h"
#include "vault/testing.h"

namespace qv::api::mcp {
namespace {

using testing::HasSubstr;

class McpRoutesTest : public test::RouteTest {
 protected:
  McpRoutesTest() {
    mcpreg::Input input = fake_.Definition("docs");
    input.Headers = {{"X-Key", "global/DOCS_KEY"}};
    definition_ = json::Encode(input);
    EXPECT_EQ(api_.Post("/internal/mcp-servers", definition_).Status, 201);
  }

  test::ScopedVault vault_{&db_.Pool()};
  // These tools are the starting point for the diff that the first test provokes.
  test::McpFake fake_{{test::ReadTool("get", "v1"), test::ReadTool("old")}};
  test::ApiClient api_ = Serve(Register);
  std::string definition_;
  const std::string docs_ = "/internal/mcp-servers/1";
};

TEST_F(McpRoutesTest, AServerIsDiscoveredHeldAndApproved) {
  const std::string unset = "X-Key: secret global/DOCS_KEY is not set in the secrets store";
  EXPECT_EQ(api_.Post(docs_ + "/discover").Refusal(), "502 " + unset);
  EXPECT_EQ(api_.Get(docs_).JSON()["server"]["last_discovery_error"].String(), unset);
  // The header's secret is resolved before anything is sent, so the server has not been contacted
  // at all.
  EXPECT_EQ(fake_.Http().Count(), 0u);

  vault_.Put("global/DOCS_KEY", "docs-secret");
  // The first list of tools is approved as it comes; it takes a changed list to have the server
  // held.
  EXPECT_EQ(api_.Post(docs_ + "/discover").JSON()["review_status"].String(), "approved");
  // Changes get, adds a/b and leaves out old, so that each of the three parts of the diff has an
  // entry.
  fake_.Offer({test::ReadTool("get", "v2"), test::WriteTool("a/b")});
  const json::Value hash = api_.Post(docs_ + "/discover").JSON()["tools_sha256"];
  EXPECT_THAT(log_.Text(), HasSubstr("mcp_server_held"));

  // Read without the token, so the answer may say that the secret is there and what its reference
  // is, but not its value.
  const json::Value read = api_.WithoutToken().Get(docs_).JSON();
  EXPECT_TRUE(read["server"]["held"].Bool());
  EXPECT_EQ(json::Encode(read["server"]["headers"]),
            R"({"X-Key":{"has_secret":true,"ref":"global/DOCS_KEY"}})");
  EXPECT_EQ(read["tools_sha256"], hash);
  EXPECT_EQ(json::Encode(read["diff"]), R"({"added":["a/b"],"changed":["get"],"removed":["old"]})");

  // A hash other than that of the held list is refused; the real one is accepted just below.
  EXPECT_EQ(api_.Post(docs_ + "/approve", R"({"tools_sha256": "x"})").Status, 409);
  // The space is trimmed and the 70 letters are cut to 64.
  const json::Object approval{{"tools_sha256", hash}, {"approved_by", " " + std::string(70, 'n')}};
  EXPECT_EQ(api_.Post(docs_ + "/approve", json::Encode(approval)).JSON()["approved_by"].String(),
            std::string(64, 'n'));
  // The encoded slash keeps "a/b" in one path segment. The new policy leaves the status at
  // pending, though the tools were approved just before.
  EXPECT_EQ(api_.Patch(docs_ + "/tools/a%2Fb", R"({"policy": "deny"})").JSON()["review_status"].String(),
            "pending");
}

TEST_F(McpRoutesTest, Refusals) {
  // The path is appended to the registry's own. 9999999999 does not fit into 32 bits, yet counts
  // as a valid id that is merely not found, unlike 0.
  const struct {
    std::string Method, Path, Body, Want;
  } cases[] = {
      {"GET", "/0", "", "400 invalid id"},
      {"GET", "/import", "", "400 invalid id"},
      {"GET", "/9999999999", "", "404 mcp server not found"},
      {"PUT", "/2", definition_, "404 mcp server not found"},
      {"DELETE", "/2", "", "404 mcp server not found"},
      {"POST", "", "", "400 invalid JSON body"},
      {"POST", "", definition_, "409 a server with this name already exists"},
      {"POST", "", R"({"name": "a", "transport": "stdio", "command": "x", "vendors": ["pi"]})",
       "400 vendors may name anthropic, openai or google only"},
      {"PATCH", "/1", R"({"enabled": null})", "400 enabled is required"},
      {"POST", "/1/approve", R"({"tools_sha256": " "})", "400 tools_sha256 is required"},
      {"POST", "/1/approve", R"({"tools_sha256": "x"})",
       "409 the server's tools have not been discovered yet"},
      {"PATCH", "/1/tools/x", R"({"policy": "ask"})", "400 policy must be allow or deny"},
      {"PATCH", "/1/tools/x", R"({"policy": "deny"})", R"(400 unknown tool "x")"},
  };
  for (const auto& c : cases) {
    const std::string path = "/internal/mcp-servers" + c.Path;
    EXPECT_EQ(api_.Call(c.Method, path, c.Body).Refusal(), c.Want);
    // Checks both directions at once: without the token a GET must not give 401 and any other
    // method must. That holds for bad ids and bodies too, so the token is checked before them.
    EXPECT_EQ(api_.WithoutToken().Call(c.Method, path, c.Body).Status == 401, c.Method != "GET") << path;
  }

  const test::ApiClient bare = ServeWithoutDatabase(Register);
  // Without a database the two lists still answer, with a status that says so, whereas the vendor
  // report below is refused.
  for (const char* path : {"/internal/mcp-servers", "/internal/repos/1/mcp-servers"}) {
    EXPECT_EQ(bare.Get(path).JSON()["retrieval_status"].String(), "unavailable");
  }
  EXPECT_EQ(bare.Get("/internal/mcp-servers/vendors").Refusal(), "503 Database unavailable");
}

TEST_F(McpRoutesTest, ServersAreSwitchedAttachedAndDeleted) {
  // The capital letter is deliberate: member names are matched without regard to case.
  EXPECT_EQ(api_.Patch(docs_, R"({"Enabled": false})").JSON()["enabled"], json::Value(false));
  // A PUT replaces the whole definition, which switches the server on again.
  EXPECT_TRUE(api_.Put(docs_, definition_).JSON()["enabled"].Bool());
  const json::Value list = api_.Get("/internal/mcp-servers").JSON();
  EXPECT_EQ(list["servers"][0]["display_name"].String(), "docs");
  EXPECT_EQ(list["presets"][1]["env"]["JIRA_URL"].String(), "global/JIRA_URL");

  EXPECT_EQ(api_.Put("/internal/repos/77/mcp-servers", "{}").Refusal(), "404 Repository not found");
  const std::string attached = fmt::format("/internal/repos/{}/mcp-servers", db_.InsertRepo());
  const auto attach = [&](std::string_view body) {
    return json::Encode(api_.Put(attached, body).JSON()["server_ids"]);
  };
  // The repeated id is kept once and the one without a server is dropped, without an error.
  EXPECT_EQ(attach(R"({"server_ids": [1, 1, 9999999999]})"), "[1]");
  // A body without the list detaches everything.
  EXPECT_EQ(attach("{}"), "[]");
  EXPECT_TRUE(api_.Delete(docs_).JSON()["ok"].Bool());
  EXPECT_EQ(db_.Count("mcp_servers"), 0);
}

TEST_F(McpRoutesTest, TheVendorReportNamesMissingSecrets) {
  // Set before the call of Serve below, because the handlers hold a copy of the dependencies; api_
  // was built earlier and would not see this probe.
  deps_.ProbeMCPVendors = [](const Context&) {
    return std::vector<mcpreg::VendorProbe>{{.Vendor = "google"}};
  };
  const json::Value report = Serve(Register).Get("/internal/mcp-servers/vendors").JSON();
  EXPECT_THAT(report["vendors"][0]["servers"][0]["issues"].Strings(),
              testing::Contains("secret not set in the secrets store: global/DOCS_KEY"));
}

TEST_F(McpRoutesTest, TheClientConfigurationNeverShowsTheToken) {
  config_.Set("WORKER_PORT", "8010");
  // The spaces around the path must go, and each backslash is doubled within the quotes:
  // C:\q\mcp.exe becomes "C:\\q\\mcp.exe".
  config_.SetEnv("QUORVANTELISK_MCP_BIN", R"( C:\q\mcp.exe )");
  const test::ApiResponse answer = api_.WithoutToken().Get("/internal/mcp-servers/client-config");
  // This route is open, so the command below carries a placeholder where the user fills in the
  // token.
  EXPECT_FALSE(answer.Body.contains(kToken));
  const json::Value clients = answer.JSON()["clients"];
  EXPECT_EQ(clients[0]["config"].String(),
            R"(claude mcp add quorvantelisk --env QUORVANTELISK_WORKER_URL=http://127.0.0.1:8010 )"
            R"(--env QUORVANTELISK_TOKEN=<INTERNAL_API_TOKEN> -- "C:\\q\\mcp.exe")");
  EXPECT_THAT(clients[2]["config"].String(),
              testing::StartsWith("{\n  \"servers\": {\n    \"quorvantelisk\": {\n      \"args\": [],\n"));
}

}  // namespace
}  // namespace qv::api::mcp
