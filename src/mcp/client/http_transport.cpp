/*
 * Carries JSON-RPC messages over HTTP: each message is a POST, and the body of the answer to a
 * request is what Receive reads from. That body is either one JSON text or a stream of events,
 * which Answer hides behind one method. The session id from an answer and the protocol revision
 * told by the client are added to the headers of later requests. Destruction ends the session with
 * a DELETE if the server gave one.
 */
#include <optional>
#include <utility>

#include "base/collections.h"
#include "base/text.h"
#include "mcp/client/transport.h"
#include "mcp/protocol/types.h"
#include "platform/httpx/event_reader.h"

namespace qv::mcp {
namespace {

constexpr Duration kFarewellLimit = 2s;
constexpr ErrorKind kErrNoResponse{"the server's answer ended without a response"};

// The body of the answer to a request: one JSON text, or a stream of events.
class Answer {
 public:
  explicit Answer(httpx::Stream stream) : stream_(std::move(stream)) {}

  Result<std::vector<jsonrpc::Message>> Next() {
    const std::string type = httpx::MediaType(stream_.Headers.Get("Content-Type"));
    if (type == "text/event-stream") return NextEvent();
    if (type != "application/json") return Errorf("unsupported content type {}", Quoted(type));
    // A JSON body can be read once. The mark is set before reading, so a further call reports a
    // missing response even if the read failed.
    if (std::exchange(read_, true)) return kErrNoResponse;
    const std::string body = TRY(httpx::ReadBody(stream_));
    return jsonrpc::Decode(body);
  }

 private:
  Result<std::vector<jsonrpc::Message>> NextEvent() {
    for (;;) {
      const std::optional<httpx::ServerEvent> event = TRY(events_.Next());
      if (!event) return kErrNoResponse;
      // Events with another name or with blank data hold no message. An event such as "id: 1" with
      // an empty data field is passed over, not decoded as broken JSON.
      if (IsOneOf(event->Name, {"", "message"}) && !IsBlank(event->Data)) return jsonrpc::Decode(event->Data);
    }
  }

  httpx::Stream stream_;
  // Initialised from stream_, so it must stay declared after it.
  httpx::EventReader events_{stream_};
  bool read_ = false;
};

class HttpTransport final : public Transport {
 public:
  HttpTransport(Context ctx, httpx::Client client, std::string url, httpx::Headers headers)
      : ctx_(std::move(ctx)), client_(std::move(client)), url_(std::move(url)), fixed_(std::move(headers)) {}

  ~HttpTransport() override {
    // The answer being read is dropped before the farewell is sent. The result of the DELETE is
    // ignored, as a destructor cannot report it.
    answer_.reset();
    if (session_.empty()) return;
    client_.Open(ctx_.WithTimeout(kFarewellLimit), {.Method = "DELETE", .URL = url_, .Headers = Headers()})
        .Ignore();
  }

  Status Send(const jsonrpc::Message& message) override {
    httpx::Stream stream =
        TRY(client_.Open(ctx_, httpx::Post(url_, "application/json", jsonrpc::Encode(message), Headers())));
    // Trimming removes the space left at the end when the server sends no reason: "HTTP 401", not
    // "HTTP 401 ".
    if (!stream.OK()) return Error(Trim(fmt::format("HTTP {} {}", stream.Status, stream.Reason)));
    if (session_.empty()) session_ = stream.Headers.Get(kSessionHeader);
    // Only a request replaces the answer being read. A reply to the server's ping is sent while
    // its event stream is still open, and replacing the answer then would lose the response
    // awaited on it.
    if (message.IsRequest()) answer_.emplace(std::move(stream));
    return {};
  }

  Result<std::vector<jsonrpc::Message>> Receive() override {
    if (!answer_) return kErrNoResponse;
    return answer_->Next();
  }

  void SetProtocolVersion(std::string_view version) override { version_ = version; }

 private:
  httpx::Headers Headers() const {
    httpx::Headers headers;
    headers.Set("Accept", kAcceptedTypes);
    // Both are empty for the first request, which goes out before the server has given a session
    // or chosen a revision.
    if (!session_.empty()) headers.Set(kSessionHeader, session_);
    if (!version_.empty()) headers.Set(kVersionHeader, version_);
    for (const auto& [name, value] : fixed_) headers.Set(name, value);
    return headers;
  }

  Context ctx_;
  httpx::Client client_;
  std::string url_;
  httpx::Headers fixed_;
  std::string session_;
  std::string version_;
  std::optional<Answer> answer_;
};

}  // namespace

std::unique_ptr<Transport> OpenHttp(const Context& ctx, httpx::Client client, std::string url,
                                    httpx::Headers headers) {
  return std::make_unique<HttpTransport>(ctx, std::move(client), std::move(url), std::move(headers));
}

}  // namespace qv::mcp
