#include "platform/httpapi/connection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "platform/httpapi/request_parser.h"

namespace qv::httpapi {
namespace {

// A longer body that its handler left unread costs the client its connection.
constexpr size_t kMaxDiscardedBody = 256 << 10;
constexpr Duration kLinger = 500ms;
// What a body's deadline grows by for each MiB that arrives.
constexpr Duration kTimePerMiB = 1s;
constexpr size_t kMiB = 1 << 20;

Error Reject(int status) {
  return Refuse(PlainError(status, fmt::format("{} {}", status, ReasonPhrase(status))));
}

Instant Now() { return Clock::System().Steady(); }

// The body of the request in hand, taken from the connection as the handler asks for it.
class RequestBody final : public httpx::Reader {
 public:
  RequestBody(Socket& socket, RequestParser& parser, const RequestHead& head, const ServerOptions& options,
              std::optional<WaitingRoom::Place>& waiting)
      : socket_(socket),
        parser_(parser),
        timeout_(options.IdleTimeout),
        body_timeout_(options.BodyTimeout),
        waiting_(waiting),
        awaits_continue_(head.IsHttp11 && EqualFold(head.Headers.Get("Expect"), "100-continue")) {}

  // Whether the body missed its deadline, which the client is then told instead of the handler's answer.
  bool TimedOut() const { return timed_out_; }

  Result<size_t> Read(std::span<char> buffer) override {
    TRY(failure_);
    Result<size_t> count = ReadSome(buffer);
    if (!count) failure_ = count.error();
    return count;
  }

  // Whether the connection is now at the start of the next request.
  bool DiscardRest() {
    if (parser_.BodyDone()) return true;
    if (awaits_continue_) return false;
    timeout_ = kLinger;
    return httpx::ReadBody(*this, kMaxDiscardedBody).has_value();
  }

 private:
  Result<size_t> ReadSome(std::span<char> buffer) {
    if (parser_.BodyDone() || buffer.empty()) return 0;
    if (std::exchange(awaits_continue_, false)) TRY(socket_.Write("HTTP/1.1 100 Continue\r\n\r\n", timeout_));
    // From the first time the handler asks, so that its own work before it does is not the client's.
    if (!deadline_) deadline_ = Now() + body_timeout_;
    while (true) {
      const size_t count = TRY(parser_.ParseBody(buffer));
      arrived_ += count;
      if (parser_.BodyDone()) waiting_.reset();
      if (count > 0 || parser_.BodyDone()) return count;
      const Duration left = *deadline_ + kTimePerMiB * static_cast<int64_t>(arrived_ / kMiB) - Now();
      if (left <= Duration::zero()) return TimeOut();
      Result<std::string> bytes = socket_.Read(std::min(timeout_, left));
      if (bytes.Is(kErrIOTimeout)) return TimeOut();
      parser_.Feed(TRY(std::move(bytes)));
    }
  }

  Error TimeOut() {
    timed_out_ = true;
    return Error("the request body did not arrive in time");
  }

  Socket& socket_;
  RequestParser& parser_;
  Duration timeout_;
  Duration body_timeout_;
  std::optional<Instant> deadline_;
  std::optional<WaitingRoom::Place>& waiting_;
  bool awaits_continue_;
  size_t arrived_ = 0;
  bool timed_out_ = false;
  Status failure_;
};

// Puts one response on the wire.
class ResponseWriter final : public BodyWriter {
 public:
  ResponseWriter(Service& service, Socket& socket, const RequestHead& head, bool keep_alive)
      : service_(service), socket_(socket), head_(head), keep_alive_(keep_alive) {}

  Status Send(const CancelScope& ctx, Response response) {
    const bool may_have_body = response.Status != 204 && response.Status != 304;
    length_ = response.Stream ? response.StreamLength : std::optional<int64_t>(response.Body.size());
    std::string wire = RenderHead(ctx, response.Status, std::move(response.Headers), may_have_body);
    if (!may_have_body || head_.Method == "HEAD") return Put(wire);
    if (!response.Stream) return Put(wire += response.Body);

    // The stream runs even for a client that has gone: it may hold something that only it gives back.
    Put(wire).Ignore();
    const auto end_early = service_.Draining.OnDone([&] { ctx.Cancel(); });
    // A stream has no end of its own, so a client that stops sending has left it.
    const auto left = socket_.Input().OnDone([&] { ctx.Cancel(); });
    TRY(response.Stream(ctx, *this));
    if (length_ && streamed_ != *length_) return Error("the body is shorter than announced");
    return Put(IsChunked() ? "0\r\n\r\n" : "");
  }

  Status Write(std::string_view data) override {
    if (data.empty()) return {};
    streamed_ += static_cast<int64_t>(data.size());
    if (length_ && streamed_ > *length_) return Error("the body is longer than announced");
    return IsChunked() ? Put(fmt::format("{:x}\r\n{}\r\n", data.size(), data)) : Put(data);
  }

  void Spawn(std::function<void()> work) override {
    logging::Go(service_.Threads, service_.Options.Log, "http stream", std::move(work));
  }

 private:
  bool IsChunked() const { return !length_ && head_.IsHttp11; }

  std::string RenderHead(const Context& ctx, int status, httpx::Headers headers, bool may_have_body) const {
    headers.Set("Date", FormatTime(ctx.Now(), httpx::kDatePattern));
    if (!keep_alive_) headers.Set("Connection", "close");
    if (may_have_body && length_) headers.Set("Content-Length", std::to_string(*length_));
    if (may_have_body && IsChunked()) headers.Set("Transfer-Encoding", "chunked");
    std::string wire = fmt::format("HTTP/1.1 {} {}\r\n", status, ReasonPhrase(status));
    for (const auto& [name, value] : headers) wire.append(name).append(": ").append(value).append("\r\n");
    return wire += "\r\n";
  }

  Status Put(std::string_view bytes) { return socket_.Write(bytes, service_.Options.IdleTimeout); }

  Service& service_;
  Socket& socket_;
  const RequestHead& head_;
  const bool keep_alive_;
  std::optional<int64_t> length_;
  int64_t streamed_ = 0;
};

Result<Request> MakeRequest(const Context& ctx, const Context& stopping, const RequestHead& head,
                            httpx::Reader& body) {
  std::string target = head.Target;
  if (!target.starts_with('/')) {
    const Result<url::URL> absolute = url::Parse(target);
    if (!absolute || !absolute->IsHttp()) return Reject(400);
    target = absolute->RequestTarget();
  }
  const auto [raw_path, raw_query, has_query] = Cut(target, "?");
  Result<std::string> path = url::PathUnescape(raw_path);
  if (!path) return Reject(400);
  Request request{ctx,          head.Method, std::move(*path), std::string(raw_path), std::string(raw_query),
                  head.Headers, body};
  request.Stopping = stopping;
  return request;
}

class Connection {
 public:
  Connection(Service& service, Socket& socket)
      : service_(service), socket_(socket), parser_(service.Options.MaxHeaderBytes) {}

  void Serve() {
    const auto abort = service_.Aborted.OnDone([&] { socket_.Close(); });
    for (Duration patience = service_.Options.HeaderTimeout;; patience = service_.Options.IdleTimeout) {
      const Result<RequestHead> head = ReadHead(patience);
      if (!head) return Dismiss(head.error());
      if (!Answer(*head)) break;
      parser_.Reset();
    }
    if (!parser_.BodyDone()) Linger();
  }

 private:
  // `patience` is for the first byte.
  Result<RequestHead> ReadHead(Duration patience) {
    const auto drain = service_.Draining.OnDone([&] { socket_.Close(); });
    if (!parser_.HasInput()) parser_.Feed(TRY(socket_.Read(patience)));
    waiting_.emplace(service_.Waiting.Enter(socket_));
    const Instant deadline = Now() + service_.Options.HeaderTimeout;
    while (true) {
      const Result<bool> complete = parser_.ParseHead();
      if (!complete) return Reject(complete.Is(kErrHeadTooLarge) ? 431 : 400);
      if (*complete) break;
      if (Now() >= deadline) return Reject(408);
      Result<std::string> bytes = socket_.Read(deadline - Now());
      if (bytes.Is(kErrIOTimeout)) return Reject(408);
      parser_.Feed(TRY(std::move(bytes)));
    }
    TRY(service_.Draining.Check());
    if (parser_.BodyDone()) waiting_.reset();
    return parser_.Head();
  }

  // Whether the connection can take another request.
  bool Answer(const RequestHead& head) {
    const CancelScope ctx = socket_.Lifetime().WithCancel();
    RequestBody body(socket_, parser_, head, service_.Options, waiting_);
    const Result<Request> request = MakeRequest(ctx, service_.Draining, head, body);
    // A connection on a reserved place is for urgent requests alone, and for one only, so that it frees
    // its place soon.
    const bool refused = request && socket_.Reserved() && !IsUrgent(*request);
    Response response = refused   ? PlainError(503, "too many connections")
                        : request ? Render(service_.Handler(*request))
                                  : Render(request.error());
    if (body.TimedOut()) response = PlainError(408, "408 Request Timeout");
    if (const Status valid = response.Headers.Validate(); !valid) {
      service_.Options.Log.Error("http: answer withheld", {{"err", valid.error()}});
      response = PlainError(500, "internal error");
    }
    const bool keep_alive = !body.TimedOut() && body.DiscardRest() && head.IsHttp11 && head.KeepAlive &&
                            !socket_.Reserved() && !service_.Draining.Done();
    waiting_.reset();
    return ResponseWriter(service_, socket_, head, keep_alive).Send(ctx, std::move(response)) && keep_alive;
  }

  bool IsUrgent(const Request& request) const {
    const auto& urgent = service_.Options.Urgent;
    return urgent ? urgent(request) : request.Path == "/health";
  }

  // Tells a client why its request is not taken, where there is something to tell.
  void Dismiss(const Error& reason) {
    const Response* refusal = reason.As<Response>();
    if (refusal == nullptr) return;
    const RequestHead unknown;
    if (ResponseWriter(service_, socket_, unknown, false).Send(socket_.Lifetime().WithCancel(), *refusal)) {
      Linger();
    }
  }

  // Closing on a client that is still sending resets the connection, which can destroy the answer on its way.
  void Linger() {
    socket_.CloseWrite();
    const Instant deadline = Now() + kLinger;
    while (Now() < deadline && socket_.Read(deadline - Now())) {
    }
  }

  Service& service_;
  Socket& socket_;
  RequestParser parser_;
  std::optional<WaitingRoom::Place> waiting_;
};

}  // namespace

void ServeConnection(Service& service, Socket& socket) { Connection(service, socket).Serve(); }

}  // namespace qv::httpapi
