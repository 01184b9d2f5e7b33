#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "bridges/mcp/bridge.h"
#include "mcp/server/server.h"
#include "support/http_fake.h"

namespace qv::test {

// A worker's answer that refuses: {"error": text}.
inline json::Value ErrorOf(std::string_view text) { return json::Object{{"error", text}}; }

// The tool server over loopback stand-ins of the worker and the dashboard, called as a client would.
class ToolServer {
 public:
  // `edit` adjusts the settings before the server is built.
  explicit ToolServer(void (*edit)(bridges::mcp::Settings&) = nullptr, std::string toplevel = "/work/demo");

  // The text of the tool's result, read as JSON; ends the test for a protocol error.
  json::Value Call(std::string_view tool, const json::Object& arguments = {},
                   const qv::mcp::TokenInfo* token = nullptr, const Context& ctx = Context::Background());
  // The whole JSON-RPC answer to a call.
  jsonrpc::Message Raw(std::string_view tool, const json::Value& arguments,
                       const qv::mcp::TokenInfo* token = nullptr);

  // The token information of a verified peer.
  static qv::mcp::TokenInfo Peer(std::vector<int64_t> repos, std::string token = "peer-token");

  HttpFake Worker;
  HttpFake Web;
  std::unique_ptr<bridges::mcp::Bridge> Bridge;
  std::unique_ptr<qv::mcp::Server> Server;
};

}  // namespace qv::test
