/*
 * Turns JSON text into messages and back, and makes the answers for text that cannot be served.
 * Decode parses the whole text and puts the value, or each item of a batch, through ReadMessage,
 * which enforces the shape; Encode picks the members to write from the message's method, id and
 * error. For a message cut off at a size limit a full parse is impossible, so TooLong has PeekID
 * walk the beginning with Peek and recover the id, which lets the sender match the refusal to its
 * request.
 */
#include "mcp/protocol/jsonrpc.h"

#include <utility>

#include <fmt/format.h>

namespace qv::jsonrpc {
namespace {

constexpr std::string_view kVersion = "2.0";

Result<Message> ReadMessage(const json::Value& value) {
  // Also turns away JSON that is no object, such as 3, since it has no such member.
  if (value["jsonrpc"].String() != kVersion) return kErrInvalidMessage;
  Message message{.ID = value["id"],
                  .Method = value["method"].String(),
                  .Params = value["params"],
                  .Result = value["result"]};
  // An absent id reads as null and passes, as a notification has none; an object, array or boolean
  // is refused.
  if (!message.ID.IsNull() && !message.ID.IsString() && !message.ID.IsNumber()) return kErrInvalidMessage;
  // A method with an id of null is neither a request, whose id identifies its answer, nor a notification,
  // which has no id at all; it is an Invalid Request, answered with id null.
  if (!message.Method.empty() && message.ID.IsNull() && value.Has("id")) return kErrInvalidMessage;
  if (const json::Value& error = value["error"]; error.IsObject()) {
    message.Error = Fault{error["code"].Int(), error["message"].String(), error["data"]};
  }
  // Has tells a result of null, which is valid, from no result at all. An error that is not an
  // object was skipped above, so alone it does not make a response.
  if (message.IsResponse() && !message.Error && !value.Has("result")) return kErrInvalidMessage;
  return message;
}

}  // namespace

Message Request(json::Value id, std::string_view method, json::Value params) {
  return {.ID = std::move(id), .Method = std::string(method), .Params = std::move(params)};
}

// The null id is what marks a notification: IsRequest is false for it and Encode writes no id.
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
  // A response carries its id even when that is null, as in the answer to unreadable text; a
  // notification must not have the member at all.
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

std::string EncodeBatch(const std::vector<Message>& messages) {
  std::string batch = "[";
  for (const Message& message : messages) {
    // Anything beyond the opening bracket means that an item precedes this one.
    if (batch.size() > 1) batch += ',';
    batch += Encode(message);
  }
  return batch + "]";
}

Result<std::vector<Message>> Decode(std::string_view text, bool* batch) {
  const json::Value value = TRY(json::Parse(text));
  // Set before the checks below, so it is right for a refused empty array too; text that does not
  // parse leaves it untouched.
  if (batch != nullptr) *batch = value.IsArray();
  if (value.IsArray() && value.Items().empty()) return kErrInvalidMessage;
  std::vector<Message> messages;
  if (!value.IsArray()) messages.push_back(TRY(ReadMessage(value)));
  for (const json::Value& item : value.Items()) {
    Result<Message> message = ReadMessage(item);
    if (!message) {
      // The answer takes the item's place, so order and count are kept: three items of which one
      // is bad still give three messages.
      messages.push_back(Refusal(message.error()));
      messages.back().Invalid = true;
      continue;
    }
    messages.push_back(std::move(*message));
  }
  return messages;
}

Message Refusal(const Error& decoding) {
  if (decoding.Is(kErrInvalidMessage)) return Failure(nullptr, kInvalidRequest, "Invalid Request");
  return Failure(nullptr, kParseError, "Parse error: " + decoding.Message());
}

namespace {

// Reads JSON's lexical pieces as far as the text goes; each step fails at the end of the text.
class Peek {
 public:
  // Holds a view only: the text must outlive this object and the views it returns.
  explicit Peek(std::string_view text) : text_(text) {}

  // Moves past `c` only on a match; a failed call skips white space at most, so another piece can
  // be tried at the same place.
  bool Take(char c) {
    Space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  // A string's raw text between its quotes.
  std::optional<std::string_view> String() {
    Space();
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    // The view returned includes both quotes, so PeekID can parse it as JSON and compares keys
    // with their quotes on.
    const size_t begin = at_++;
    while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    // An escape advances two bytes, so a backslash at the very end leaves at_ beyond the size;
    // hence >= and not ==.
    if (at_ >= text_.size()) return std::nullopt;
    ++at_;
    return text_.substr(begin, at_ - begin);
  }

  // A whole value's raw text; nested values are walked by their brackets.
  std::optional<std::string_view> Value() {
    Space();
    const size_t begin = at_;
    if (at_ < text_.size() && text_[at_] == '"') return String();
    int depth = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        if (!String()) return std::nullopt;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        // A closing bracket at depth 0 belongs to the enclosing object; it ends the value and
        // stays unread.
        if (depth == 0) break;
        --depth;
      }
      if (c == ',' && depth == 0) break;
      ++at_;
    }
    // A value that runs to the end of the text may be cut short: 12 could be the start of 123. It
    // counts only once a comma or closing bracket follows.
    if (at_ >= text_.size() || at_ == begin) return std::nullopt;
    return text_.substr(begin, at_ - begin);
  }

 private:
  void Space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
      ++at_;
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

json::Value PeekID(std::string_view start, bool* response) {
  if (response != nullptr) *response = false;
  Peek peek(start);
  json::Value id;
  if (!peek.Take('{')) return id;
  do {
    const auto key = peek.String();
    if (!key || !peek.Take(':')) break;
    // Noted before the value is read, because the text may well break off inside a long result.
    if (response != nullptr && (*key == R"("result")" || *key == R"("error")")) *response = true;
    const auto value = peek.Value();
    if (!value) break;
    // The first id wins. `continue` still evaluates the loop's condition, which takes the comma
    // before the next key.
    if (*key != R"("id")" || !id.IsNull()) continue;
    auto read = json::Parse(*value);
    if (!read || !(read->IsString() || read->IsNumber())) return nullptr;
    id = std::move(*read);
  } while (peek.Take(','));
  return id;
}

Message TooLong(std::string_view start, size_t limit, bool* response) {
  // The shift turns bytes into whole MiB, rounding down: 67108864 >> 20 is 64.
  return Failure(PeekID(start, response), kInvalidRequest,
                 fmt::format("message too long: a message may hold at most {} MiB", limit >> 20));
}

Message NoThread(const json::Value& id, const Error& failure) {
  return Failure(id, kInternalError,
                 fmt::format("the server is out of threads ({}); try again once fewer requests are running",
                             failure.Message()));
}

}  // namespace qv::jsonrpc
