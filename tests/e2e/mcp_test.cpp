#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/testing.h"
#include "os/fs.h"
#include "support/worker.h"

namespace qv {
namespace {

using test::ReadTool;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;

TEST(McpServersUnixTest, ATaskGetsTheAllowedToolsOfItsRepositorysServer) {
  test::McpFake server({ReadTool("get"), ReadTool("peek")});
  test::Worker worker({.WithWeb = true});
  const test::ApiClient api = worker.Api();
  const test::GitRepo repo = test::GitRepo::Create();
  const int64_t repo_id = worker.AddRepo(repo);
  ASSERT_EQ(api.Post("/internal/mcp-servers", json::Encode(server.Definition("docs"))).Status, 201);
  ASSERT_EQ(api.Post("/internal/mcp-servers/1/discover").Status, 200);
  ASSERT_EQ(api.Patch("/internal/mcp-servers/1/tools/peek", R"({"policy": "deny"})").Status, 200);
  ASSERT_EQ(api.Put(fmt::format("/internal/repos/{}/mcp-servers", repo_id), R"({"server_ids": [1]})").Status,
            200);

  worker.Agent().Always(
      test::Script()
          .Print(R"({"message":{"content":[{"type":"tool_use","id":"1","name":"mcp__docs__get"}]}})"
                 "\n")
          .Signal("working")
          .AwaitRelease("finish")
          .ClaudeSucceeds());
  const test::FiledTask task = worker.Submit({{"repo_id", repo_id}, {"task_type", "research"}});
  const std::string config = fmt::format("logs/{}.mcp.json", task.Key);
  worker.Agent().AwaitSignal("working");
  EXPECT_THAT(worker.Root().Read(config), HasSubstr(server.URL()));
  worker.Agent().Release("finish");
  worker.AwaitStatus(task, "test");

  EXPECT_THAT(worker.Agent().Calls().at(0).Text(),
              AllOf(HasSubstr("- docs: get"), HasSubstr("mcp__docs__peek")));
  EXPECT_THAT(worker.DB().All<std::string>(
                  "SELECT payload->>'tool' FROM task_events WHERE event_type = 'mcp_tool_call'"),
              Contains("get"));
  EXPECT_FALSE(os::Exists(worker.Root().Path(config)));
}

}  // namespace
}  // namespace qv
