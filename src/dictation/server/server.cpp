#include "dictation/server/server.h"

#include <mutex>
#include <set>
#include <system_error>
#include <variant>

#include "base/ascii.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "base/utf8.h"
#include "dictation/http/message.h"
#include "platform/httpapi/socket.h"

namespace qv::dictation::server {
namespace {

constexpr size_t kMaxHead = 65536;
constexpr Duration kReadLimit = 30s;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";

// How a connection's reading ended, short of a request.
struct Answered {
  SttResponse Response;
};
struct Quiet {};
struct Failed {
  Error Cause;
};

// One more piece, or the peer's end of its input.
Result<std::optional<std::string>> ReadPiece(httpapi::Socket& socket) {
  auto piece = socket.Read(kReadLimit);
  if (piece) return std::optional<std::string>(std::move(*piece));
  // A socket that is still alive but has nothing more to give was half-closed by its peer.
  if (!socket.Lifetime().Done() && socket.Input().Done()) return std::optional<std::string>();
  return piece.error();
}

std::optional<uint64_t> ContentLength(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (!ascii::IsDigits(value)) return std::nullopt;
  uint64_t length = 0;
  for (const char digit : value) {
    if (length > (UINT64_MAX - 9) / 10) return std::nullopt;
    length = length * 10 + static_cast<uint64_t>(digit - '0');
  }
  return length;
}

struct Head {
  SttRequest Request;
  bool Chunked = false;
  std::optional<uint64_t> Length;
};

Head ParseHead(std::string_view raw) {
  Head head;
  const std::string text = utf8::Repair(raw);
  const auto lines = Split(text, "\r\n");
  const auto tokens = Fields(lines.front());
  if (!tokens.empty()) head.Request.Method = tokens[0];
  if (tokens.size() > 1) head.Request.Target = tokens[1];
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = ascii::ToLower(Trim(lines[i].substr(0, colon)));
    const std::string_view value = Trim(lines[i].substr(colon + 1));
    if (name == "transfer-encoding") {
      head.Chunked = ascii::ToLower(value).contains("chunked");
    } else if (name == "content-length") {
      head.Length = ContentLength(value);
    } else if (name == "content-type") {
      head.Request.ContentType = value;
    }
  }
  return head;
}

using Outcome = std::variant<SttRequest, Answered, Quiet, Failed>;

Outcome ReadRequest(httpapi::Socket& socket) {
  std::string received;
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    auto piece = ReadPiece(socket);
    if (!piece) return Failed{piece.error()};
    if (!*piece) return Quiet{};
    received += **piece;
    head_end = received.find(kHeadEnd);
    if (head_end == std::string::npos && received.size() > kMaxHead) {
      return Answered{ErrorResponse(431, "headers too large")};
    }
  }
  Head head = ParseHead(std::string_view(received).substr(0, head_end));
  if (head.Length && *head.Length > kMaxBody) return Answered{ErrorResponse(413, "request too large")};
  std::string body = received.substr(head_end + kHeadEnd.size());
  received.clear();

  // Where the search for the last chunk goes on from, so that a long body is not searched again.
  size_t searched = 0;
  const auto complete = [&] {
    if (!head.Chunked) return !head.Length || body.size() >= *head.Length;
    if (body.size() >= 5 && body.starts_with("0\r\n\r\n")) return true;
    const size_t from = searched >= 6 ? searched - 6 : 0;
    searched = body.size();
    return body.find(kLastChunk, from) != std::string::npos;
  };
  while (!complete() && body.size() <= kMaxBody) {
    auto piece = ReadPiece(socket);
    if (!piece) return Failed{piece.error()};
    if (!*piece) break;
    body += **piece;
  }
  if (head.Chunked) {
    body = http::DecodeChunked(body).value_or("");
  } else if (head.Length && body.size() > *head.Length) {
    body.resize(*head.Length);
  }
  head.Request.Body = std::move(body);
  return std::move(head.Request);
}

class Server final : public SttServer {
 public:
  Server(Transcriber transcriber, LogSink log) : transcriber_(std::move(transcriber)), log_(std::move(log)) {}

  ~Server() override {
    if (listener_) Stop();
  }

  Status Listen(const Context& ctx, uint16_t port) {
    listener_ = TRY(httpapi::Listener::Open(
        ctx,
        {.Host = "127.0.0.1",
         .Port = port,
         .Silence = kReadLimit,
         .OnSilent =
             [this] { Log(logging::Level::kDebug, "[Dictation] local STT connection: i/o timeout"); }},
        [this](std::shared_ptr<httpapi::Socket> socket) { Admit(socket); }));
    return {};
  }

  std::string Address() const override { return fmt::format("127.0.0.1:{}", Port()); }
  uint16_t Port() const override { return static_cast<uint16_t>(listener_->Port()); }

  void Stop() override {
    {
      const std::scoped_lock lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    listener_->StopAccepting();
    {
      const std::scoped_lock lock(mutex_);
      for (const auto& socket : reading_) socket->Close();
    }
    threads_.Join();
  }

 private:
  void Admit(const std::shared_ptr<httpapi::Socket>& socket) {
    try {
      threads_.Spawn([this, socket] { Serve(socket); });
    } catch (const std::system_error& failure) {
      Log(logging::Level::kWarn, fmt::format("[Dictation] local STT accept failed: {}", failure.what()));
      socket->Close();
    }
  }

  void Serve(const std::shared_ptr<httpapi::Socket>& socket) {
    {
      const std::scoped_lock lock(mutex_);
      if (stopped_) return socket->Close();
      reading_.insert(socket);
    }
    Outcome outcome = ReadRequest(*socket);
    {
      const std::scoped_lock lock(mutex_);
      reading_.erase(socket);
    }
    SttResponse response;
    if (auto* request = std::get_if<SttRequest>(&outcome)) {
      response = Route(*request);
    } else if (auto* answered = std::get_if<Answered>(&outcome)) {
      response = std::move(answered->Response);
    } else {
      if (auto* failed = std::get_if<Failed>(&outcome)) {
        Log(logging::Level::kDebug,
            fmt::format("[Dictation] local STT connection: {}", failed->Cause.Message()));
      }
      return socket->Close();
    }
    if (const Status written = socket->Write(WriteResponse(response), Duration::max()); !written) {
      Log(logging::Level::kDebug,
          fmt::format("[Dictation] local STT connection: {}", written.error().Message()));
    }
    socket->Close();
  }

  void Log(logging::Level level, std::string_view message) const {
    if (log_) log_(level, "quorvantelisk_dictation::server", message);
  }

  // A fault of the route is answered, not carried out of the connection.
  SttResponse Route(const SttRequest& request) const {
    try {
      return RouteRequest(request, *transcriber_);
    } catch (const std::exception& failure) {
      return ErrorResponse(500, failure.what());
    }
  }

  Transcriber transcriber_;
  LogSink log_;
  std::unique_ptr<httpapi::Listener> listener_;
  std::mutex mutex_;
  std::set<std::shared_ptr<httpapi::Socket>> reading_;
  bool stopped_ = false;
  // Last, so that the threads are joined before what they use goes.
  ThreadGroup threads_;
};

}  // namespace

Result<std::unique_ptr<SttServer>> SttServer::Serve(const Context& ctx, uint16_t port,
                                                    Transcriber transcriber, LogSink log) {
  auto server = std::make_unique<Server>(std::move(transcriber), std::move(log));
  TRY(server->Listen(ctx, port));
  return std::unique_ptr<SttServer>(std::move(server));
}

}  // namespace qv::dictation::server
