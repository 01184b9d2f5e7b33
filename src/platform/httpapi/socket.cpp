#include "platform/httpapi/socket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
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
  using OnFirstBytes = std::function<void(const std::shared_ptr<AsioSocket>&)>;

  AsioSocket(const Context& ctx, tcp::socket socket, std::atomic<size_t>& open, bool reserved)
      : reserved_(reserved),
        lifetime_(ctx.WithCancel()),
        input_(lifetime_.WithCancel()),
        executor_(socket.get_executor()),
        socket_(std::move(socket)),
        silence_(executor_),
        open_(open) {
    ++open_;
  }

  ~AsioSocket() override {
    if (!closed_.exchange(true)) --open_;
  }

  // The rest of this block is for the listener's thread.

  // Reads ahead from here on, and hands the socket on once it has bytes. One that stays silent is closed.
  void Start(Duration silence, OnFirstBytes on_first_bytes, std::function<void()> on_silent) {
    on_first_bytes_ = std::move(on_first_bytes);
    silence_.expires_after(silence);
    silence_.async_wait([self = weak_from_this(), on_silent = std::move(on_silent)](ErrorCode error) {
      const auto socket = self.lock();
      if (!socket || error || socket->spoken_ || socket->closed_) return;
      socket->CloseHere();
      if (on_silent) on_silent();
    });
    ReadAhead();
  }

  bool Silent() const { return !spoken_ && !closed_; }
  bool Closed() const { return closed_; }

  void CloseHere() {
    ErrorCode ignored;
    silence_.cancel();
    socket_.close(ignored);
    if (!closed_.exchange(true)) --open_;
    End();
  }

  void ReadAhead() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](ErrorCode error, size_t count) {
      // Nobody waits for a socket that leaves before it has spoken.
      if (error && !self->spoken_) return self->CloseHere();
      // A client may shut its sending side once the request is out and still wait for the answer, so the end
      // of input ends only reading; a reset, or a failed write, means that the client has gone.
      if (error == asio::error::eof) return self->EndInput();
      if (error) return self->End();
      {
        auto inbox = self->inbox_.Lock();
        inbox->Bytes.append(self->chunk_.data(), count);
        inbox->Paused = inbox->Bytes.size() >= kReadAhead;
        self->arrived_.notify_one();
        if (!inbox->Paused) self->ReadAhead();
      }
      if (!std::exchange(self->spoken_, true)) {
        self->silence_.cancel();
        std::exchange(self->on_first_bytes_, {})(self);
      }
    });
  }

  const Context& Lifetime() const override { return lifetime_; }
  const Context& Input() const override { return input_; }
  bool Reserved() const override { return reserved_; }

  Result<std::string> Read(Duration timeout) override {
    auto inbox = inbox_.Lock();
    const auto ready = [&] { return inbox->Ended || !inbox->Bytes.empty(); };
    if (timeout == Duration::max()) {
      arrived_.wait(inbox, ready);
    } else if (!arrived_.wait_for(inbox, timeout, ready)) {
      return kErrIOTimeout;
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
    asio::post(executor_, [self = shared_from_this()] { self->CloseHere(); });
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
    // The largest timeout is none: the library would overflow adding it to the clock.
    if (timeout != Duration::max() && written.wait_for(timeout) == std::future_status::timeout) Close();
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

  const bool reserved_;
  const CancelScope lifetime_;
  const CancelScope input_;
  const asio::any_io_executor executor_;
  tcp::socket socket_;
  asio::steady_timer silence_;
  std::atomic<size_t>& open_;
  std::atomic<bool> closed_ = false;
  bool spoken_ = false;
  OnFirstBytes on_first_bytes_;
  std::array<char, 32 << 10> chunk_;
  Guarded<Inbox> inbox_;
  std::condition_variable_any arrived_;
};

class AsioListener final : public Listener {
 public:
  AsioListener(const Context& ctx, const ListenOptions& options, OnAccept on_accept)
      : ctx_(ctx.Detached()), options_(options), on_accept_(std::move(on_accept)) {}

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
      for (const std::weak_ptr<AsioSocket>& waiting : silent_) {
        if (const auto socket = waiting.lock(); socket && socket->Silent()) socket->CloseHere();
      }
      silent_.clear();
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
      const bool reserved = !MakeRoom();
      if (reserved && !MakeReservedRoom()) {
        accepted.close(error);
        return AcceptNext();
      }
      accepted.set_option(tcp::no_delay(true), error);
      // Not make_shared: the list of silent sockets would keep each one's memory.
      const std::shared_ptr<AsioSocket> socket(new AsioSocket(ctx_, std::move(accepted), open_, reserved));
      silent_.push_back(socket);
      if (reserved) reserved_.push_back(socket);
      socket->Start(
          options_.Silence, [this](const std::shared_ptr<AsioSocket>& spoken) { on_accept_(spoken); },
          options_.OnSilent);
      AcceptNext();
    });
  }

  // Whether a new connection may be held. A crowd of silent ones must not keep out a client that speaks,
  // such as one that asks for /health, so the oldest of them gives way.
  bool MakeRoom() {
    const auto gone = [](const std::weak_ptr<AsioSocket>& waiting) {
      const auto socket = waiting.lock();
      return !socket || !socket->Silent();
    };
    while (!silent_.empty() && gone(silent_.front())) silent_.pop_front();
    if (silent_.size() > 2 * options_.MaxOpen) std::erase_if(silent_, gone);
    if (open_ < options_.MaxOpen) return true;
    if (silent_.empty()) return false;
    const std::shared_ptr<AsioSocket> oldest = silent_.front().lock();
    silent_.pop_front();
    if (oldest) oldest->CloseHere();
    return open_ < options_.MaxOpen;
  }

  // Whether one of the places beyond the bound may be had. A reserved connection answers one short request,
  // so one that still holds its place when all are taken is most likely stalling, and the oldest gives way.
  bool MakeReservedRoom() {
    std::erase_if(reserved_, [](const std::weak_ptr<AsioSocket>& held) {
      const auto socket = held.lock();
      return !socket || socket->Closed();
    });
    if (options_.Reserve == 0) return false;
    if (reserved_.size() >= options_.Reserve) {
      const std::shared_ptr<AsioSocket> oldest = reserved_.front().lock();
      reserved_.pop_front();
      if (oldest) oldest->CloseHere();
    }
    return true;
  }

  const Context ctx_;
  const ListenOptions options_;
  const OnAccept on_accept_;
  std::atomic<size_t> open_ = 0;
  std::deque<std::weak_ptr<AsioSocket>> silent_;
  std::deque<std::weak_ptr<AsioSocket>> reserved_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  asio::steady_timer retry_{io_};
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Open(const Context& ctx, const ListenOptions& options,
                                                 OnAccept on_accept) {
  const std::string address = url::JoinHostPort(options.Host, std::to_string(options.Port));
  if (!std::in_range<uint16_t>(options.Port)) return Errorf("listen tcp {}: invalid port", address);
  try {
    auto listener = std::make_unique<AsioListener>(ctx, options, std::move(on_accept));
    listener->Listen(options.Host, options.Port);
    return listener;
  } catch (const boost::system::system_error& failure) {
    return Errorf("listen tcp {}: {}", address, failure.code().message());
  }
}

}  // namespace qv::httpapi
