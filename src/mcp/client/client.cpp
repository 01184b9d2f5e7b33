#include "mcp/client/client.h"

#include "base/text.h"

namespace qv::mcp {
namespace {

// A client without capabilities owes a server nothing but the answer to a ping.
jsonrpc::Message AnswerTo(const jsonrpc::Message& request) {
  if (request.Method == kPing) return jsonrpc::Success(request.ID, json::Object());
  return jsonrpc::Failure(request.ID, jsonrpc::kMethodNotFound, "method not found");
}

bool IsUnknownMethod(const Error& error) {
  const auto* fault = error.As<jsonrpc::Fault>();
  return fault != nullptr && fault->Code == jsonrpc::kMethodNotFound;
}

}  // namespace

Result<Client> Client::Connect(const Context& ctx, std::unique_ptr<Transport> transport,
                               Implementation self) {
  Client client(ctx, std::move(transport));
  const InitializeParams offer{.ClientInfo = std::move(self)};
  const json::Value answer = TRY(client.Call(kInitialize, offer));
  const InitializeResult server = TRY(json::Convert<InitializeResult>(answer));
  client.offers_tools_ = server.Capabilities.Has("tools");
  client.transport_->SetProtocolVersion(server.ProtocolVersion);
  TRY(client.Send(jsonrpc::Notification(kInitialized)));
  return client;
}

Result<std::vector<Tool>> Client::ListTools() {
  std::vector<Tool> tools;
  ListToolsParams next;
  do {
    const Result<json::Value> answer = Call(kListTools, next);
    // Some servers have tools without announcing them, so every server is asked.
    if (!answer && !offers_tools_ && next.Cursor.empty() && IsUnknownMethod(answer.error())) break;
    if (!answer) return answer.error();
    ListToolsResult page = TRY(json::Convert<ListToolsResult>(*answer));
    for (Tool& tool : page.Tools) tools.push_back(std::move(tool));
    next.Cursor = std::move(page.NextCursor);
  } while (!next.Cursor.empty());
  return tools;
}

Result<json::Value> Client::Call(std::string_view method, json::Value params) {
  const json::Value id = ++last_id_;
  TRY(Send(jsonrpc::Request(id, method, std::move(params))));
  for (;;) {
    std::vector<jsonrpc::Message> messages = TRY(Receive());
    for (jsonrpc::Message& message : messages) {
      if (message.IsRequest()) TRY(Send(AnswerTo(message)));
      // A server that could not read the request refuses it without an id.
      const bool ours = message.IsResponse() && (message.ID == id || (message.ID.IsNull() && message.Error));
      if (!ours) continue;
      if (!message.Error) return std::move(message.Result);
      return Errorf("calling {}: {}", Quoted(method), message.Error->Message).WithDetail(*message.Error);
    }
  }
}

// The end of the context kills a child, which would otherwise be reported as a broken pipe or an exit.
Status Client::Send(const jsonrpc::Message& message) {
  Status sent = transport_->Send(message);
  if (!sent) TRY(ctx_.Check());
  return sent;
}

Result<std::vector<jsonrpc::Message>> Client::Receive() {
  auto messages = transport_->Receive();
  if (!messages) TRY(ctx_.Check());
  return messages;
}

}  // namespace qv::mcp
