/*
 * Checks discovery against a real MCP server run by Node. It is listed first as a child over
 * standard input and output, then over HTTP on the local machine, and both must give the same
 * tools. One context of 120 s bounds the whole test.
 */
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "base/text.h"
#include "mcp/mcpreg/discovery/discover.h"
#include "mcp/mcpreg/formats.h"
#include "mcp/mcpreg/policy/policy.h"
#include "os/fs.h"
#include "platform/proc/duplex.h"
#include "support/matchers.h"

namespace qv::mcpreg {
namespace {

using test::Must;

TEST(McpReferenceServerUnixTest, ListsTheSameToolsOverBothTransports) {
  const std::string script =
      path::Join(QV_TESTS_DIR, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");
  ASSERT_TRUE(os::IsFile(script)) << "scripts/setup installs " << script;
  const CancelScope ctx = Context::Background().WithTimeout(120s);

  const auto piped =
      Must(Discover(ctx, {}, {.Transport = "stdio", .Command = "node", .Args = {script, "stdio"}}));
  const auto echo = std::ranges::find(piped, "echo", &DiscoveredTool::Name);
  ASSERT_NE(echo, piped.end());
  EXPECT_EQ(Classify("custom", *echo), ToolClass::kRead);
  // Differing from the hash of a null schema shows that the tool's input schema arrived.
  EXPECT_NE(echo->SchemaSHA256, SchemaHash(nullptr));

  const auto server =
      Must(proc::RunDuplex(ctx, {"node", "--require", path::Join(QV_TESTS_DIR, "support/on_loopback.cjs"),
                                 script, "streamableHttp"}));
  // The port is known only from the server's output, so lines are read until one such as "port
  // 3001" appears; earlier ones are dropped.
  std::string line;
  while (!line.starts_with("port ")) line = Must(server->Lines().Receive(ctx));
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp", TrimPrefix(line, "port "));
  // Both lists are already sorted by name, so the order in which each transport lists them has no
  // effect.
  EXPECT_EQ(Versions(Must(Discover(ctx, {}, {.Transport = "http", .URL = url}))), Versions(piped));
}

}  // namespace
}  // namespace qv::mcpreg
