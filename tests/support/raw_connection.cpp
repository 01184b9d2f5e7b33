/*
 * Talks to a loopback port in bare bytes over a blocking socket. State holds the socket and the
 * bytes received but not yet handed out, so what ReadThrough reads beyond its marker is kept for
 * the next read. Failures leave as Asio's exceptions, except in ReadToEnd, which takes an error as
 * the end.
 */
#include "support/raw_connection.h"

#include <cstdint>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace qv::test {
namespace {

namespace asio = boost::asio;

// Blocking calls need nobody to run it, and sharing it saves descriptors.
asio::io_context& SharedIo() {
  static asio::io_context io;
  return io;
}

}  // namespace

struct RawConnection::State {
  asio::ip::tcp::socket Socket{SharedIo()};
  std::string Received;
};

RawConnection::RawConnection(int port, std::string_view from) : state_(std::make_unique<State>()) {
  asio::ip::tcp::socket& socket = state_->Socket;
  if (from != "127.0.0.1") {
    socket.open(asio::ip::tcp::v4());
    // Port 0 lets the system choose one. Binding needs an open socket, hence the open before it.
    socket.bind({asio::ip::make_address_v4(std::string(from)), 0});
  }
  socket.connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)});
}

RawConnection::RawConnection(RawConnection&&) noexcept = default;
RawConnection::~RawConnection() = default;

void RawConnection::Send(std::string_view bytes) { asio::write(state_->Socket, asio::buffer(bytes)); }

void RawConnection::CloseWrite() { state_->Socket.shutdown(asio::ip::tcp::socket::shutdown_send); }

void RawConnection::Reset() {
  // With a linger time of 0, close drops unsent data and resets the connection.
  state_->Socket.set_option(asio::socket_base::linger(true, 0));
  state_->Socket.close();
}

std::string RawConnection::ReadThrough(std::string_view marker) {
  // For "ab\ncd" and the marker "\n", length is 3 and "cd" stays.
  const size_t length = asio::read_until(state_->Socket, asio::dynamic_buffer(state_->Received), marker);
  std::string text = state_->Received.substr(0, length);
  state_->Received.erase(0, length);
  return text;
}

std::string RawConnection::ReadToEnd() {
  boost::system::error_code closed;
  asio::read(state_->Socket, asio::dynamic_buffer(state_->Received), closed);
  return std::exchange(state_->Received, {});
}

}  // namespace qv::test
