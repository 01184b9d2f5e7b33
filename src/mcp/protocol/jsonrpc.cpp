#include "mcp/protocol/jsonrpc.h"

#include <utility>

namespace qv::jsonrpc {
namespace {

constexpr std::string_view kVersion = "2.0";

Result<Message> ReadMessage(const json::Value& value) {
  if (value["jsonrpc"].String() != kVersion) return kErrInvalidMessage;
  Message message{.ID = value["id"],
                  .Method = value["method"].String(),
                  .Params = value["params"],
                  .Result = value["result"]};
  if (!message.ID.IsNull() && !message.ID.IsString() && !message.ID.IsNumber()) return kErrInvalidMessage;
  if (const json::Value& error = value["error"]; error.IsObject()) {
    message.Error = Fault{error["code"].Int(), error["message"].String(), error["data"]};
  }
  if (message.IsResponse() && !message.Error && !value.Has("result")) return kErrInvalidMessage;
  return message;
}

}  // namespace

Message Request(json::Value id, std::string_view method, json::Value params) {
  return {.ID = std::move(id), .Method = std::string(method), .Params = std::move(params)};
}

Message Notification(std::string_view method, json::Value params) {
  return Request(nullptr, method, std::move(params));
}

Message Success(json::Value id, json::Value result) {
  return {.ID = std::move(id), .Result = std::move(result)};
}

Message Failure(json::Value id, int64_t code, std::string_view text) {
  return {.ID = std::move(id), .Error = Fault{.Code = code, .Message = std::string(text)}};
}

std::string Encode(const Message& message) {
  json::Object wire = json::Object::Ordered({{"jsonrpc", kVersion}});
  if (message.IsRequest() || message.IsResponse()) wire.Set("id", message.ID);
  if (!message.IsResponse()) {
    wire.Set("method", message.Method);
    if (!message.Params.IsNull()) wire.Set("params", message.Params);
  } else if (message.Error) {
    wire.Set("error", *message.Error);
  } else {
    wire.Set("result", message.Result);
  }
  return json::Encode(wire);
}

Result<std::vector<Message>> Decode(std::string_view text) {
  const json::Value value = TRY(json::Parse(text));
  std::vector<Message> messages;
  if (value.Items().empty()) messages.push_back(TRY(ReadMessage(value)));
  for (const json::Value& item : value.Items()) messages.push_back(TRY(ReadMessage(item)));
  return messages;
}

}  // namespace qv::jsonrpc
