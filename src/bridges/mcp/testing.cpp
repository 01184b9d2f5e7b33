/*
 * Runs the tool server in-process against two fake HTTP servers and hands its answers to tests.
 * The constructor points the settings at the fakes, lets the test change them, then builds the
 * bridge and the server on top of it. Raw and Call send the same tools/call request: Raw returns
 * the whole message, Call unwraps the JSON text inside it.
 */
#include "bridges/mcp/testing.h"

#include <utility>

#include <gtest/gtest.h>

#include "bridges/mcp/tools.h"

namespace qv::test {

ToolServer::ToolServer(void (*edit)(bridges::mcp::Settings&), std::string toplevel) {
  bridges::mcp::Settings settings;
  settings.WorkerURL = Worker.URL();
  settings.WebURL = Web.URL();
  settings.Token = "worker-token";
  // Runs after the defaults are set, so a test can override the URLs and the token too.
  if (edit != nullptr) edit(settings);
  Bridge = std::make_unique<bridges::mcp::Bridge>(std::move(settings),
                                                  [toplevel](const Context&) { return toplevel; });
  // The server uses the bridge by reference, so the bridge is built first and, being declared
  // before Server, destroyed after it.
  Server = std::make_unique<qv::mcp::Server>(bridges::mcp::BuildServer(*Bridge));
}

jsonrpc::Message ToolServer::Raw(std::string_view tool, const json::Value& arguments,
                                 const qv::mcp::TokenInfo* token) {
  const auto request =
      jsonrpc::Request(1, "tools/call", json::Object{{"name", tool}, {"arguments", arguments}});
  auto answer = Server->Handle({.Ctx = Context::Background(), .Token = token}, request);
  if (!answer) ADD_FAILURE() << "no answer";
  return answer.value_or(jsonrpc::Message{});
}

json::Value ToolServer::Call(std::string_view tool, const json::Object& arguments,
                             const qv::mcp::TokenInfo* token, const Context& ctx) {
  const auto request =
      jsonrpc::Request(1, "tools/call", json::Object{{"name", tool}, {"arguments", arguments}});
  auto answer = Server->Handle({.Ctx = ctx, .Token = token}, request);
  if (!answer || answer->Error) {
    ADD_FAILURE() << tool << ": " << (answer && answer->Error ? answer->Error->Message : "no answer");
    return {};
  }
  // A tool's refusal arrives as ordinary text holding {"error": ...}, so the flag must be absent
  // even then.
  EXPECT_FALSE(answer->Result.Has("isError"));
  auto text = json::Parse(answer->Result["content"][0]["text"].String());
  if (!text) ADD_FAILURE() << "not JSON: " << answer->Result["content"][0]["text"].String();
  return text.value_or(json::Value());
}

qv::mcp::TokenInfo ToolServer::Peer(std::vector<int64_t> repos, std::string token) {
  qv::mcp::TokenInfo info{.UserID = "crm-bot", .Expiration = Clock::System().Now() + 30s};
  info.Extra["peer"] =
      bridges::mcp::PeerScope{.PeerID = 5, .Slug = "crm-bot", .AllowedRepoIDs = std::move(repos)};
  info.Extra["token"] = std::move(token);
  return info;
}

}  // namespace qv::test
