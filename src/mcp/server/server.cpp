#include "mcp/server/server.h"

#include <mutex>
#include <utility>

#include "base/text.h"
#include "base/thread_group.h"
#include "mcp/server/schema.h"
#include "os/line_reader.h"

namespace qv::mcp {
namespace {

constexpr std::string_view kCallTool = "tools/call";

// A message line may carry a whole file for artifact_save, so the limit is generous.
constexpr size_t kMaxLine = size_t{64} << 20;

struct CallToolParams {
  std::string Name;
  json::Value Arguments;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("arguments", self.Arguments);
  }
};

}  // namespace

std::string_view Server::Negotiate(std::string_view requested) {
  for (std::string_view served : kServedVersions) {
    if (served == requested) return served;
  }
  return kServedVersions[0];
}

void Server::AddTool(Tool tool, ToolHandler handler) {
  for (const Tool& known : tools_) {
    if (known.Name == tool.Name) std::abort();
  }
  tools_.push_back(std::move(tool));
  handlers_.push_back(std::move(handler));
}

std::optional<jsonrpc::Message> Server::Handle(const Call& call, const jsonrpc::Message& message,
                                               std::string* version) const {
  if (!message.IsRequest()) return std::nullopt;
  if (message.Method == kInitialize) {
    const std::string_view chosen = Negotiate(message.Params["protocolVersion"].String());
    if (version != nullptr) *version = std::string(chosen);
    InitializeResult result{.ProtocolVersion = std::string(chosen),
                            .Capabilities = json::Object{{"tools", json::Object{{"listChanged", false}}}},
                            .ServerInfo = info_};
    return jsonrpc::Success(message.ID, result);
  }
  if (message.Method == kPing) return jsonrpc::Success(message.ID, json::Object{});
  if (message.Method == kListTools) return jsonrpc::Success(message.ID, ListToolsResult{.Tools = tools_});
  if (message.Method == kCallTool) return CallTool(call, message);
  return jsonrpc::Failure(message.ID, jsonrpc::kMethodNotFound, "method not found: " + message.Method);
}

jsonrpc::Message Server::CallTool(const Call& call, const jsonrpc::Message& message) const {
  auto params = json::Convert<CallToolParams>(message.Params);
  if (!params)
    return jsonrpc::Failure(message.ID, jsonrpc::kInvalidParams,
                            "invalid params: " + params.error().Message());
  for (size_t i = 0; i < tools_.size(); ++i) {
    if (tools_[i].Name != params->Name) continue;
    const json::Value arguments =
        params->Arguments.IsNull() ? json::Value(json::Object{}) : params->Arguments;
    if (Status fits = CheckSchema(tools_[i].InputSchema, arguments); !fits) {
      return jsonrpc::Failure(message.ID, jsonrpc::kInvalidParams,
                              "invalid arguments for tool " + params->Name + ": " + fits.error().Message());
    }
    const ToolResult result = handlers_[i](call, arguments);
    json::Object answer = json::Object::Ordered(
        {{"content", json::Array{json::Object::Ordered({{"type", "text"}, {"text", result.Text}})}}});
    if (result.IsError) answer.Set("isError", true);
    return jsonrpc::Success(message.ID, std::move(answer));
  }
  return jsonrpc::Failure(message.ID, jsonrpc::kInvalidParams, "unknown tool " + Quoted(params->Name));
}

Status ServeLines(const Context& ctx, const Server& server, os::File& in, os::File& out) {
  std::mutex writing;
  auto send = [&](const jsonrpc::Message& answer) {
    const std::string line = jsonrpc::Encode(answer) + "\n";
    std::lock_guard lock(writing);
    out.Write(line).Ignore();
  };
  ThreadGroup calls;
  os::LineReader lines(in, kMaxLine);
  while (true) {
    auto line = lines.Next();
    if (!line) {
      if (line.error().Is(os::kErrLineTooLong)) {
        send(jsonrpc::TooLong(lines.LongLineStart(), kMaxLine));
        continue;
      }
      calls.Join();
      return line.error();
    }
    if (!*line) break;
    if (Trim(**line).empty()) continue;
    auto messages = jsonrpc::Decode(**line);
    if (!messages) {
      send(jsonrpc::Refusal(messages.error()));
      continue;
    }
    for (jsonrpc::Message& message : *messages) {
      if (!message.IsRequest()) continue;
      calls.Spawn([&server, &send, ctx, message = std::move(message)] {
        if (auto answer = server.Handle(Call{.Ctx = ctx}, message)) send(*answer);
      });
    }
  }
  calls.Join();
  return {};
}

}  // namespace qv::mcp
