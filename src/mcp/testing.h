#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "mcp/mcpreg/records.h"
#include "mcp/protocol/types.h"
#include "support/http_fake.h"

namespace qv::test {

// Tools that Classify takes for "read" and, unless the name is destructive, for "write".
mcp::Tool ReadTool(std::string_view name, std::string_view description = {});
mcp::Tool WriteTool(std::string_view name, std::string_view description = {});

// The tools as a discovery would give them.
std::vector<mcpreg::DiscoveredTool> Listing(const std::vector<mcp::Tool>& tools);

// An MCP server on loopback that lists its tools two a page, in the session "session-1".
class McpFake {
 public:
  explicit McpFake(std::vector<mcp::Tool> tools = {});

  void Offer(std::vector<mcp::Tool> tools) { *tools_.Lock() = std::move(tools); }

  std::string URL() const { return http_.URL("/mcp"); }
  // A definition that reaches this server.
  mcpreg::Input Definition(std::string_view name) const;
  HttpFake& Http() { return http_; }

 private:
  httpapi::Reply Serve(const httpapi::Request& request) const;

  Guarded<std::vector<mcp::Tool>> tools_;
  HttpFake http_;
};

}  // namespace qv::test
