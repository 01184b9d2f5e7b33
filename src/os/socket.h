#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qv::os {

// A descriptor, or a SOCKET on Windows, that somebody else owns.
using Socket = std::intptr_t;

enum class SocketEvent { kRead, kWrite, kReadOrWrite };

// Waits for sockets in a way that a context can interrupt. For one thread at a time.
class SocketWaiter {
 public:
  static Result<SocketWaiter> Create();

  SocketWaiter(SocketWaiter&& other) noexcept : alarm_(std::exchange(other.alarm_, kNone)) {}
  SocketWaiter& operator=(SocketWaiter&&) = delete;
  ~SocketWaiter();

  // Returns when the socket is ready, closed or broken; fails when the context ends first.
  Status Wait(const Context& ctx, Socket socket, SocketEvent event);

 private:
  static constexpr Socket kNone = -1;

  explicit SocketWaiter(Socket alarm) : alarm_(alarm) {}

  Socket alarm_;  // Made readable to end a wait.
};

// Whether a read would return at once, with data, the end of the stream or an error.
bool IsReadable(Socket socket);

// One exchange on a fresh TCP connection to 127.0.0.1: writes `request` whole, then reads until the peer
// closes or `limit` bytes have come, and closes. Fails when the connection is refused or breaks, or when
// the context ends first.
Result<std::string> LoopbackExchange(const Context& ctx, uint16_t port, std::string_view request,
                                     size_t limit);

// Whether a TCP listener can be bound on 127.0.0.1 at this port right now. The probe is closed at once.
bool CanListenOnLoopback(uint16_t port);

// The paths of the Unix-domain sockets that listen on this machine under a name in the file system, as they
// were bound, each once and in byte order. Empty where the system does not tell.
std::vector<std::string> ListeningUnixSockets();

}  // namespace qv::os
