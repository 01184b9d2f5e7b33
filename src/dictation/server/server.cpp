/*
 * Serves speech to text over HTTP on the loopback address, one thread and one request for each
 * connection. The listener hands a socket to Admit, which spawns Serve; that reads the request,
 * routes it, writes the answer and closes the socket. Sockets still being read are kept in a set
 * that shares a mutex with the stop flag, so that Stop can cut idle readers short and yet wait for
 * requests already being answered.
 */
#include "dictation/server/server.h"

#include <mutex>
#include <set>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/thread_group.h"
#include "dictation/server/request.h"
#include "platform/httpapi/socket.h"

namespace qv::dictation::server {
namespace {

// Given anew to each read, so it does not bound the time of a whole request.
constexpr Duration kReadLimit = 30s;

// One more piece, or the peer's end of its input.
Result<std::optional<std::string>> ReadPiece(httpapi::Socket& socket) {
  auto piece = socket.Read(kReadLimit);
  if (piece) return std::optional<std::string>(std::move(*piece));
  // A socket that is still alive but has nothing more to give was half-closed by its peer.
  if (!socket.Lifetime().Done() && socket.Input().Done()) return std::optional<std::string>();
  return piece.error();
}

class Server final : public SttServer {
 public:
  Server(Transcriber transcriber, LogSink log) : transcriber_(std::move(transcriber)), log_(std::move(log)) {}

  ~Server() override {
    // When Listen fails there is no listener, and Stop would go through a null pointer.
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
      // A second call returns here, as when the destructor runs after an explicit Stop.
      if (stopped_) return;
      stopped_ = true;
    }
    listener_->StopAccepting();
    {
      const std::scoped_lock lock(mutex_);
      // Closing these sockets ends reads that could otherwise hold up the join for as long as the
      // read limit.
      for (const auto& socket : reading_) socket->Close();
    }
    // Joined without the mutex, because the connection threads take it themselves and could never
    // finish while it was held.
    threads_.Join();
  }

 private:
  void Admit(const std::shared_ptr<httpapi::Socket>& socket) {
    try {
      // The thread's own copy of the pointer keeps the socket alive until Serve is done.
      threads_.Spawn([this, socket] { Serve(socket); });
    } catch (const std::system_error& failure) {
      Log(logging::Level::kWarn, fmt::format("[Dictation] local STT accept failed: {}", failure.what()));
      socket->Close();
    }
  }

  void Serve(const std::shared_ptr<httpapi::Socket>& socket) {
    {
      const std::scoped_lock lock(mutex_);
      // The flag is tested under the same lock as the insertion. Either Stop finds this socket in
      // the set, or this thread finds the flag set; no socket slips between the two.
      if (stopped_) return socket->Close();
      reading_.insert(socket);
    }
    RequestOutcome outcome = ReadRequest([&socket] { return ReadPiece(*socket); });
    {
      const std::scoped_lock lock(mutex_);
      // Taken out before the routing, so that Stop no longer closes the socket and a request that
      // was read whole can still get its answer.
      reading_.erase(socket);
    }
    SttResponse response;
    if (auto* request = std::get_if<SttRequest>(&outcome)) {
      response = Route(*request);
    } else if (auto* answered = std::get_if<RequestAnswered>(&outcome)) {
      response = std::move(answered->Response);
    } else {
      if (auto* failed = std::get_if<RequestFailed>(&outcome)) {
        Log(logging::Level::kDebug,
            fmt::format("[Dictation] local STT connection: {}", failed->Cause.Message()));
      }
      // A quiet peer and a failed connection get no response; only the failure is logged.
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
