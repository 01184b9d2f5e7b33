#include "bridges/mcp/settings.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/path.h"
#include "os/fs.h"
#include "support/temp_dir.h"

namespace qv::bridges::mcp {
namespace {

Lookup From(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) {
    auto found = values.find(name);
    return found == values.end() ? std::string() : found->second;
  };
}

TEST(McpSettingsTest, NormalisesWhatTheEnvironmentSays) {
  const Settings defaults = ReadSettings(From({}), "");
  EXPECT_EQ(defaults.WorkerURL, "http://localhost:8000");
  EXPECT_EQ(defaults.WebURL, "http://localhost:3200");
  EXPECT_EQ(defaults.Port, 8900);
  EXPECT_FALSE(defaults.Remote());

  const Settings set = ReadSettings(From({{"QUORVANTELISK_WORKER_URL", "http://127.0.0.1:9//"},
                                          {"QUORVANTELISK_MCP_TRANSPORT", "SSE"},
                                          {"QUORVANTELISK_MCP_PORT", "9000"},
                                          {"QUORVANTELISK_ASSISTANT_SESSION", "s-1"},
                                          {"QUORVANTELISK_MCP_ALLOWED_HOSTS", " mcp.lan, ,10.0.0.5 "}}),
                                    "");
  EXPECT_EQ(set.AllowedHosts, (std::vector<std::string>{"mcp.lan", "10.0.0.5"}));
  EXPECT_TRUE(defaults.AllowedHosts.empty());
  EXPECT_EQ(set.WorkerURL, "http://127.0.0.1:9");
  EXPECT_TRUE(set.Remote());
  EXPECT_EQ(set.Port, 9000);
  // A remote server is never in the panel, whatever session it is given.
  EXPECT_FALSE(set.AskPanel());

  for (const char* port : {"abc", "70000", "-1"}) {
    EXPECT_EQ(ReadSettings(From({{"QUORVANTELISK_MCP_PORT", port}}), "").Port, 8900) << port;
  }
  EXPECT_FALSE(ReadSettings(From({{"QUORVANTELISK_MCP_TRANSPORT", "websocket"}}), "").Remote());
  EXPECT_TRUE(ReadSettings(From({{"QUORVANTELISK_ASSISTANT_SESSION", "s-1"}}), "").AskPanel());
}

TEST(McpSettingsTest, TheTokenComesFromTheEnvironmentThenTheFirstEnvFileThatHasOne) {
  const test::TempDir root;
  const std::string program = path::Join(root.Path(), "a", "b", "bin", "quorvantelisk-mcp");
  ASSERT_TRUE(os::MkdirAll(path::Dir(program)));
  const std::string empty = path::Join(root.Path(), "empty.env");
  ASSERT_TRUE(os::WriteFile(empty, "INTERNAL_API_TOKEN=\n"));
  // Beside the program is no candidate; its parent is.
  ASSERT_TRUE(os::WriteFile(path::Join(path::Dir(program), ".env"), "INTERNAL_API_TOKEN=beside\n"));
  ASSERT_TRUE(os::WriteFile(path::Join(root.Path(), "a", "b", ".env"), "INTERNAL_API_TOKEN=' parent '\n"));

  EXPECT_EQ(ReadSettings(From({{"QUORVANTELISK_ENV_FILE", empty}}), program).Token, "parent");
  EXPECT_EQ(ReadSettings(From({{"INTERNAL_API_TOKEN", "env"}}), program).Token, "env");
  EXPECT_EQ(
      ReadSettings(From({{"QUORVANTELISK_TOKEN", "first"}, {"INTERNAL_API_TOKEN", "env"}}), program).Token,
      "first");
  EXPECT_EQ(ReadSettings(From({}), "").Token, "");
  EXPECT_EQ(EnvFileCandidates(From({{"QUORVANTELISK_ROOT", "/srv/q"}}), "/x/y/bin/p"),
            (std::vector<std::string>{path::Join("/srv/q", ".env"), path::Join("/x/y", ".env"),
                                      path::Join("/x", ".env"), path::Join("/", ".env")}));
}

}  // namespace
}  // namespace qv::bridges::mcp
