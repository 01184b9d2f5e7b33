/*
 * Waits for sockets in a way that a context can cut short, and carries out a bounded request and
 * answer over loopback. Wait blocks in select() on the caller's socket and on the waiter's alarm;
 * when the context ends, its callback sends the alarm a byte, which wakes select() so that the
 * loop checks the context again. LoopbackExchange keeps its socket non-blocking and goes to Wait
 * whenever connect, send or recv would block.
 */
#include "os/socket.h"

#include <algorithm>
#include <initializer_list>

#include <winsock2.h>

#include "os/error.h"

namespace qv::os {
namespace {

// A Windows fd_set is a counted array of handles, not a bit mask. The callers pass two at most,
// well within its size.
fd_set SetOf(std::initializer_list<Socket> sockets) {
  fd_set set{};
  for (const Socket socket : sockets) set.fd_array[set.fd_count++] = static_cast<SOCKET>(socket);
  return set;
}

// Port 0 lets the system choose one, getsockname writes it into `address`, and connect then aims
// the socket at itself, so that a plain send comes back as input. Without the non-blocking mode, a
// recv with nothing queued would hang.
Status ConnectToItself(SOCKET socket) {
  sockaddr_in address{.sin_family = AF_INET};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto* name = reinterpret_cast<sockaddr*>(&address);
  int size = sizeof address;
  u_long non_blocking = 1;
  if (bind(socket, name, size) != 0 || getsockname(socket, name, &size) != 0 ||
      connect(socket, name, size) != 0 ||
      ioctlsocket(socket, static_cast<long>(FIONBIO), &non_blocking) != 0) {
    return LastError("connect");
  }
  return {};
}

}  // namespace

// select() takes only sockets, so the alarm is a datagram socket that talks to itself.
Result<SocketWaiter> SocketWaiter::Create() {
  static const int kStartup = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (kStartup != 0) return SystemError(kStartup, "WSAStartup");
  const SOCKET alarm = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (alarm == INVALID_SOCKET) return LastError("socket");
  // The waiter owns the socket from here on, so a failure below closes it.
  SocketWaiter waiter(static_cast<Socket>(alarm));
  TRY(ConnectToItself(alarm));
  return waiter;
}

SocketWaiter::~SocketWaiter() {
  if (alarm_ != kNone) closesocket(static_cast<SOCKET>(alarm_));
}

Status SocketWaiter::Wait(const Context& ctx, Socket socket, SocketEvent event) {
  const auto alarm = static_cast<SOCKET>(alarm_);
  const auto wake = ctx.OnDone([alarm] { send(alarm, "!", 1, 0); });
  for (;;) {
    TRY(ctx.Check());
    // select() overwrites its sets with what is ready, so they are built anew on each pass.
    fd_set readable = event == SocketEvent::kWrite ? SetOf({alarm_}) : SetOf({alarm_, socket});
    fd_set writable = event == SocketEvent::kRead ? SetOf({}) : SetOf({socket});
    fd_set failed = SetOf({socket});  // The only report of a connect that failed.
    const int ready = select(0, &readable, &writable, &failed, nullptr);
    if (ready == SOCKET_ERROR) return LastError("select");
    // The count spans all three sets: 1 with the alarm readable means the alarm alone, while more
    // means that the socket is ready too, which then takes precedence.
    if (ready > 1 || !FD_ISSET(alarm, &readable)) return {};
    // The alarm may be that of an earlier wait's context.
    char rung = 0;
    recv(alarm, &rung, 1, 0);
  }
}

// A zero timeout makes this a poll. An error from select() is -1 and counts as readable too.
bool IsReadable(Socket socket) {
  fd_set readable = SetOf({socket});
  timeval at_once{};
  return select(0, &readable, nullptr, nullptr, &at_once) != 0;
}

// Tries it out and gives the port up again, so the answer holds only for that moment.
bool CanListenOnLoopback(uint16_t port) {
  static const int kStartup = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (kStartup != 0) return false;
  const SOCKET probe = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (probe == INVALID_SOCKET) return false;
  // Without it Windows lets a second listener share the port.
  BOOL exclusive = TRUE;
  setsockopt(probe, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound =
      bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && listen(probe, 1) == 0;
  closesocket(probe);
  return bound;
}

// Sends the whole request, then reads until the peer closes its side or `limit` bytes have come. A
// longer answer is cut there without an error.
Result<std::string> LoopbackExchange(const Context& ctx, uint16_t port, std::string_view request,
                                     size_t limit) {
  TRY(ctx.Check());
  SocketWaiter waiter = TRY(SocketWaiter::Create());
  const SOCKET raw = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (raw == INVALID_SOCKET) return LastError("socket");
  const struct Closer {
    SOCKET Handle;
    ~Closer() { closesocket(Handle); }
  } closer{raw};
  u_long nonblocking = 1;
  ioctlsocket(raw, FIONBIO, &nonblocking);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return LastError("connect");
    TRY(waiter.Wait(ctx, static_cast<Socket>(raw), SocketEvent::kWrite));
    // Wait also succeeds when the connect has failed, so the socket's own error decides.
    int failure = 0;
    int size = sizeof failure;
    getsockopt(raw, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &size);
    if (failure != 0) return SystemError(failure, "connect");
  }
  while (!request.empty()) {
    const int sent =
        send(raw, request.data(), static_cast<int>(std::min<size_t>(request.size(), 1 << 20)), 0);
    if (sent > 0) {
      request.remove_prefix(static_cast<size_t>(sent));
    } else if (sent < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
      TRY(waiter.Wait(ctx, static_cast<Socket>(raw), SocketEvent::kWrite));
    } else {
      return LastError("send");
    }
  }
  std::string answer;
  answer.reserve(1024);
  char buffer[16 << 10];
  while (answer.size() < limit) {
    // Never asks for more than the limit still allows: with 20000, at most 16384 bytes first and,
    // if all of them come, 3616 next.
    const int got = recv(raw, buffer, static_cast<int>(std::min(sizeof buffer, limit - answer.size())), 0);
    if (got > 0) {
      answer.append(buffer, static_cast<size_t>(got));
    } else if (got == 0) {
      break;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
      TRY(waiter.Wait(ctx, static_cast<Socket>(raw), SocketEvent::kRead));
    } else {
      return LastError("recv");
    }
  }
  return answer;
}

// The system keeps no table of them that a program could read.
std::vector<std::string> ListeningUnixSockets() { return {}; }

}  // namespace qv::os
