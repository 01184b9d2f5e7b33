#include "platform/httpapi/exchange.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace qv::httpapi {

namespace asio = boost::asio;
using asio::ip::tcp;
using ErrorCode = boost::system::error_code;

Result<std::string> ExchangeOnce(std::string_view address, uint16_t port, std::string_view request,
                                 Duration limit) {
  ErrorCode error;
  const asio::ip::address ip = asio::ip::make_address(std::string(address), error);
  if (error) return Errorf("{} is not an IP address", address);
  asio::io_context io;
  tcp::socket socket(io);
  std::string received;
  std::optional<ErrorCode> outcome;
  const auto finish = [&](ErrorCode code) {
    if (!outcome) outcome = code;
  };
  socket.async_connect({ip, port}, [&](ErrorCode connected) {
    if (connected) return finish(connected);
    asio::async_write(socket, asio::buffer(request), [&](ErrorCode written, size_t) {
      if (written) return finish(written);
      asio::async_read(socket, asio::dynamic_buffer(received), [&](ErrorCode read, size_t) {
        finish(read == asio::error::eof ? ErrorCode() : read);
      });
    });
  });
  io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (!outcome) return Error("i/o timeout");
  if (*outcome) return Errorf("{}", outcome->message());
  return received;
}

}  // namespace qv::httpapi
