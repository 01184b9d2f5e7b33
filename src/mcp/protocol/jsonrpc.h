#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

// The messages of JSON-RPC 2.0, whatever carries them.
namespace qv::jsonrpc {

inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;

inline constexpr ErrorKind kErrInvalidMessage{"not a JSON-RPC 2.0 message"};

// The error member of a response.
struct Fault {
  int64_t Code = 0;
  std::string Message;
  json::Value Data;

  static void Fields(auto& self, auto&& field) {
    field("code", self.Code);
    field("message", self.Message);
    field("data", self.Data, json::kOmitEmpty);
  }
};

// A request has a method and an id, a notification only a method, and a response no method.
struct Message {
  json::Value ID;
  std::string Method;
  json::Value Params;
  json::Value Result;
  std::optional<Fault> Error;
  // An item of a batch that is no message: this is then the Invalid Request answer that it gets.
  bool Invalid = false;

  bool IsRequest() const { return !Method.empty() && !ID.IsNull(); }
  bool IsResponse() const { return Method.empty(); }
};

Message Request(json::Value id, std::string_view method, json::Value params = {});
Message Notification(std::string_view method, json::Value params = {});
Message Success(json::Value id, json::Value result);
Message Failure(json::Value id, int64_t code, std::string_view text);

// One line of JSON, without a line feed.
std::string Encode(const Message& message);

// A batch of answers as one line: a JSON array of their encodings.
std::string EncodeBatch(const std::vector<Message>& messages);

// One message, or those of a batch, which `batch` tells apart when given. Fails with json::kErrSyntax for
// text that is not JSON and with kErrInvalidMessage for JSON that is not a message or a batch of them. An
// item of a batch that is no message comes as its answer, marked Invalid, so that the rest can be served.
Result<std::vector<Message>> Decode(std::string_view text, bool* batch = nullptr);

// The answer to text that Decode refused: Parse error or Invalid Request.
Message Refusal(const Error& decoding);

// The id of a message from the first bytes of its text, when they hold the whole id as a member of the
// outermost object; else null. `response` tells whether they name a member that only a response has.
json::Value PeekID(std::string_view start, bool* response = nullptr);

// The answer to a message longer than `limit` bytes, of which `start` is the beginning. When `response`
// comes back true the message was an answer, which is itself never answered.
Message TooLong(std::string_view start, size_t limit, bool* response = nullptr);

// The refusal of a request that no thread could be started for, as `failure` says.
Message NoThread(const json::Value& id, const Error& failure);

}  // namespace qv::jsonrpc
