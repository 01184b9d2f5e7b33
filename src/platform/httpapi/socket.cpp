#include "platform/httpapi/socket.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/guarded.h"
#include "base/url.h"
#include "os/system.h"

namespace qv::httpapi {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr size_t kReadAhead = 256 << 10;
constexpr size_t kLargestWrite = 1 << 20;
constexpr Duration kAcceptRetry = 50ms;

// `socket_` and `chunk_` belong to the listener's thread; everybody else posts to it.
class AsioSocket final : public Socket, public std::enable_shared_from_this<AsioSocket> {
 public:
  AsioSocket(const Context& ctx, tcp::socket socket)
      : lifetime_(ctx.WithCancel()),
        input_(lifetime_.WithCancel()),
        executor_(socket.get_executor()),
        socket_(std::move(socket)) {}

  void ReadAhead() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](ErrorCode error, size_t count) {
      // A client may shut its sending side once the request is out and still wait for the answer, so the end
      // of input ends only reading; a reset, or a failed write, means that the client has gone.
      if (error == asio::error::eof) return self->EndInput();
      if (error) return self->End();
      auto inbox = self->inbox_.Lock();
      inbox->Bytes.append(self->chunk_.data(), count);
      inbox->Paused = inbox->Bytes.size() >= kReadAhead;
      self->arrived_.notify_one();
      if (!inbox->Paused) self->ReadAhead();
    });
  }

  const Context& Lifetime() const override { return lifetime_; }
  const Context& Input() const override { return input_; }

  Result<std::string> Read(Duration timeout) override {
    auto inbox = inbox_.Lock();
    if (!arrived_.wait_for(inbox, timeout, [&] { return inbox->Ended || !inbox->Bytes.empty(); })) {
      return Error("i/o timeout");
    }
    if (inbox->Bytes.empty()) return Error("unexpected EOF");
    if (std::exchange(inbox->Paused, false)) {
      asio::post(executor_, [self = shared_from_this()] { self->ReadAhead(); });
    }
    return std::exchange(inbox->Bytes, {});
  }

  Status Write(std::string_view data, Duration timeout) override {
    for (size_t done = 0; done < data.size(); done += kLargestWrite) {
      TRY(WritePiece(data.substr(done, kLargestWrite), timeout));
    }
    return {};
  }

  void CloseWrite() override {
    asio::post(executor_, [self = shared_from_this()] {
      ErrorCode ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  void Close() override {
    asio::post(executor_, [self = shared_from_this()] {
      ErrorCode ignored;
      self->socket_.close(ignored);
    });
    End();
  }

 private:
  struct Inbox {
    std::string Bytes;
    bool Paused = false;
    bool Ended = false;
  };

  Status WritePiece(std::string_view data, Duration timeout) {
    std::promise<ErrorCode> promise;
    std::future<ErrorCode> written = promise.get_future();
    asio::post(executor_, [this, data, promise = std::move(promise)]() mutable {
      asio::async_write(
          socket_, asio::buffer(data),
          [promise = std::move(promise)](ErrorCode error, size_t) mutable { promise.set_value(error); });
    });
    // Even a write that is given up has to be awaited, because it still looks at `data`.
    if (written.wait_for(timeout) == std::future_status::timeout) Close();
    const ErrorCode error = written.get();
    if (!error) return {};
    Close();
    return Errorf("write: {}", error.message());
  }

  void EndInput() {
    input_.Cancel();
    inbox_.Lock()->Ended = true;
    arrived_.notify_one();
  }

  void End() {
    lifetime_.Cancel();
    inbox_.Lock()->Ended = true;
    arrived_.notify_one();
  }

  const CancelScope lifetime_;
  const CancelScope input_;
  const asio::any_io_executor executor_;
  tcp::socket socket_;
  std::array<char, 32 << 10> chunk_;
  Guarded<Inbox> inbox_;
  std::condition_variable_any arrived_;
};

class AsioListener final : public Listener {
 public:
  AsioListener(const Context& ctx, OnAccept on_accept)
      : ctx_(ctx.Detached()), on_accept_(std::move(on_accept)) {}

  ~AsioListener() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Throws boost::system::system_error.
  void Listen(const std::string& host, int port) {
    const tcp::endpoint endpoint = Resolve(host, port);
    acceptor_.open(endpoint.protocol());
    // Windows rebinds a closed port without this, and with it would share one that is in use.
    if (!os::kWindows) acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    AcceptNext();
    thread_ = std::jthread([this] {
      const auto stay = asio::make_work_guard(io_);
      io_.run();
    });
  }

  int Port() const override { return port_; }

  void StopAccepting() override {
    std::packaged_task<void()> close([this] {
      ErrorCode ignored;
      acceptor_.close(ignored);
    });
    const std::future<void> closed = close.get_future();
    asio::post(io_, [close = std::move(close)]() mutable { close(); });
    closed.wait();
  }

 private:
  // Prefers IPv4, where the other programs look for "localhost".
  tcp::endpoint Resolve(const std::string& host, int port) {
    const auto found = tcp::resolver(io_).resolve(host, std::to_string(port),
                                                  tcp::resolver::passive | tcp::resolver::numeric_service);
    const auto v4 = std::find_if(found.begin(), found.end(),
                                 [](const auto& entry) { return entry.endpoint().address().is_v4(); });
    return (v4 != found.end() ? v4 : found.begin())->endpoint();
  }

  void AcceptNext() {
    acceptor_.async_accept([this](ErrorCode error, tcp::socket accepted) {
      if (!acceptor_.is_open()) return;
      if (error) {
        // Most likely out of descriptors, until some connection closes.
        retry_.expires_after(kAcceptRetry);
        retry_.async_wait([this](ErrorCode) { AcceptNext(); });
        return;
      }
      accepted.set_option(tcp::no_delay(true), error);
      const auto socket = std::make_shared<AsioSocket>(ctx_, std::move(accepted));
      socket->ReadAhead();
      on_accept_(socket);
      AcceptNext();
    });
  }

  const Context ctx_;
  const OnAccept on_accept_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  asio::steady_timer retry_{io_};
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Open(const Context& ctx, const std::string& host, int port,
                                                 OnAccept on_accept) {
  const std::string address = url::JoinHostPort(host, std::to_string(port));
  if (!std::in_range<uint16_t>(port)) return Errorf("listen tcp {}: invalid port", address);
  try {
    auto listener = std::make_unique<AsioListener>(ctx, std::move(on_accept));
    listener->Listen(host, port);
    return listener;
  } catch (const boost::system::system_error& failure) {
    return Errorf("listen tcp {}: {}", address, failure.code().message());
  }
}

}  // namespace qv::httpapi
