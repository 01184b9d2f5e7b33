/*
 * Imports a repository's .mcp.json through the API and checks the outcome of each entry, then the
 * rows and secrets it left behind. The fixture ties a temporary directory to a repository row, so
 * whatever a test writes there is what its next import reads. Rows and secrets are read back
 * directly and not through the API.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/mcp/routes.h"
#include "api/testing.h"
#include "base/text.h"
#include "mcp/mcpreg/discovery/secrets.h"
#include "vault/testing.h"

namespace qv::api::mcp {
namespace {

using testing::ElementsAre;

class McpImportTest : public test::RouteTest {
 protected:
  test::ApiResponse Import(int64_t repo) {
    return api_.Post("/internal/mcp-servers/import", json::Encode(json::Object{{"repo_id", repo}}));
  }

  test::ScopedVault vault_{&db_.Pool()};
  test::TempDir checkout_;
  // Needs checkout_ to be declared above it, since members are initialized in that order and the
  // row holds its path.
  int64_t repo_ = db_.InsertRepo({{"provider", "local"}, {"gitea_url", checkout_.Path()}});
  test::ApiClient api_ = Serve(Register);
};

TEST_F(McpImportTest, EachEntryHasItsOwnOutcomeAndLiteralsMoveIntoTheVault) {
  // Put in place before the import, so that the entry "kept" finds its reference taken.
  vault_.Put("global/MCP_KEPT_KEY", "earlier-value");
  // LONG becomes 300 letters: "${LONG}" still has the form of a variable, but its reference is
  // refused. "Git Hub" and "git-hub" both come out as git_hub, so the later one is skipped.
  checkout_.Write(".mcp.json", ReplaceAll(R"({"mcpServers": {
      "***": {"command": "x"},
      "Git Hub": {"url": "https://g/mcp", "headers": {"Authorization": "${GITHUB_TOKEN:-none}"}},
      "bad": {"type": "Streamable-HTTP", "headers": {"K": "never-stored"}},
      "context7": {"command": "npx", "args": ["@upstash/context7-mcp"], "env": {"API_KEY": " literal-key ", "E": ""}},
      "git-hub": {"command": "x"},
      "kept": {"command": "x", "env": {"KEY": "later-value"}},
      "long": {"command": "x", "env": {"K": "${LONG}"}},
      "old": {"type": "sse"},
      "twice": {"command": "x", "headers": {"X-Key": "a"}, "env": {"X_KEY": "b"}}}})",
                                          "LONG", Repeat("L", 300)));
  // An entry that was created has no detail, and Trim removes the space that Join leaves after its
  // status.
  const auto row = [](const json::Value& outcome) {
    return Trim(
        Join({outcome["name"].String(), outcome["status"].String(), outcome["detail"].String()}, " "));
  };
  EXPECT_THAT(
      Transform(Import(repo_).JSON()["results"].Items(), row),
      ElementsAre("*** skipped the name does not make a usable server name", "git_hub created",
                  "bad skipped an http server needs an http(s) URL", "context7 created",
                  "git_hub skipped a server with this name already exists",
                  "kept skipped could not store a secret: KEY: secret global/MCP_KEPT_KEY already exists and "
                  "is not overwritten",
                  testing::StartsWith("long skipped could not store a secret: K: "),
                  "old skipped transport sse is not supported",
                  "twice skipped a header and an env entry would share secret global/MCP_TWICE_X_KEY"));
  // E was empty, yet its reference is in the row; only the write is left out.
  EXPECT_THAT(
      db_.All<std::string>("SELECT concat_ws(' ', display_name, preset, transport, headers, env) FROM "
                           "mcp_servers ORDER BY id"),
      ElementsAre(
          R"(Git Hub custom http {"Authorization": "global/GITHUB_TOKEN"} {})",
          R"(context7 context7 stdio {} {"E": "global/MCP_CONTEXT7_E", "API_KEY": "global/MCP_CONTEXT7_API_KEY"})"));
  EXPECT_EQ(vault::Redact("literal-key").Count, 1);
  const auto stored = [](std::string_view ref) { return mcpreg::VaultResolver(Context::Background(), ref); };
  // The file spells it " literal-key "; the spaces are trimmed before it is stored.
  EXPECT_EQ(stored("global/MCP_CONTEXT7_API_KEY"), "literal-key");
  EXPECT_EQ(stored("global/MCP_KEPT_KEY"), "earlier-value");
  // This entry was skipped for want of a URL, and its header value must not have reached the vault
  // on the way.
  EXPECT_EQ(stored("global/MCP_BAD_K"), std::nullopt);
}

TEST_F(McpImportTest, NeedsACheckoutWithAWellFormedFile) {
  EXPECT_EQ(Import(0).Refusal(), "400 invalid id");
  // Asked before the next line inserts another repository, which could take this very id.
  EXPECT_EQ(Import(repo_ + 1).Refusal(), "404 Repository not found");
  EXPECT_EQ(Import(db_.InsertRepo()).Refusal(), "404 Repository is not checked out on this host");
  EXPECT_EQ(Import(repo_).Refusal(), "404 the repository has no .mcp.json");
  // The text parses as JSON; it is the string in place of a list for args that gets it refused.
  checkout_.Write(".mcp.json", R"({"mcpServers": {"a": {"args": "x"}}})");
  EXPECT_EQ(Import(repo_).Refusal(), "400 the repository's .mcp.json is not valid JSON");
  checkout_.Write(".mcp.json", "{}");
  EXPECT_EQ(json::Encode(Import(repo_).JSON()["results"]), "[]");
}

}  // namespace
}  // namespace qv::api::mcp
