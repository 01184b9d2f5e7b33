/*
 * Builds tools and a fake MCP server over HTTP for tests. WriteTool and ReadTool differ only in
 * the read-only hint, and Listing turns such tools into discovery records. McpFake serves POST
 * /mcp: initialize gets a fixed revision, a message that is no request gets 202, and any other
 * request gets a page of the tool list, whatever its method.
 */
#include "mcp/testing.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "mcp/mcpreg/formats.h"
#include "mcp/protocol/jsonrpc.h"

namespace qv::test {

mcp::Tool WriteTool(std::string_view name, std::string_view description) {
  return {std::string(name), std::string(description), json::Object{{"type", "object"}}};
}

mcp::Tool ReadTool(std::string_view name, std::string_view description) {
  mcp::Tool tool = WriteTool(name, description);
  tool.Annotations = mcp::ToolAnnotations{.ReadOnlyHint = true};
  return tool;
}

std::vector<mcpreg::DiscoveredTool> Listing(const std::vector<mcp::Tool>& tools) {
  return Transform(tools, [](const mcp::Tool& tool) {
    return mcpreg::DiscoveredTool{tool.Name, tool.Description, json::Value(tool.Annotations).Members(),
                                  mcpreg::SchemaHash(tool.InputSchema)};
  });
}

McpFake::McpFake(std::vector<mcp::Tool> tools) : tools_(std::move(tools)) {
  // The handler keeps `this`, so the fake must stay at its address while it serves.
  http_.On("POST /mcp", [this](const httpapi::Request& request) { return Serve(request); });
}

mcpreg::Input McpFake::Definition(std::string_view name) const {
  return {.Name = std::string(name), .Transport = "http", .URL = URL()};
}

httpapi::Reply McpFake::Serve(const httpapi::Request& request) const {
  const std::string body = TRY(httpapi::ReadBody(request));
  const jsonrpc::Message message = TRY(jsonrpc::Decode(body)).front();
  if (!message.IsRequest()) return Answer(202);
  const auto answer = [&](json::Value result) {
    return Answer(200, jsonrpc::Encode(jsonrpc::Success(message.ID, std::move(result))),
                  {{"Mcp-Session-Id", "session-1"}});
  };
  if (message.Method == mcp::kInitialize) {
    return answer(
        mcp::InitializeResult{.ProtocolVersion = "2025-03-26", .Capabilities = {{"tools", json::Object()}}});
  }
  // The page and its cursor are cut from one copy, so they agree even if the tools change
  // meanwhile.
  const std::vector<mcp::Tool> tools = tools_.Copy();
  // The cursor is the index of the page's first tool, as text, and a page holds at most two. Five
  // tools come as 0 to 1 with cursor "2", 2 to 3 with cursor "4", then the last with an empty
  // cursor, which ends the list.
  const int64_t begin = ParseInt(message.Params["cursor"].String()).value_or(0);
  const int64_t end = std::min<int64_t>(begin + 2, std::ssize(tools));
  return answer(mcp::ListToolsResult{{tools.begin() + begin, tools.begin() + end},
                                     end < std::ssize(tools) ? std::to_string(end) : ""});
}

}  // namespace qv::test
