/*
 * Waits on sockets for no longer than a context lasts, exchanges a request and an answer over
 * loopback TCP, and looks up listening ports and Unix sockets. SocketWaiter polls a socket beside
 * an eventfd that the end of the context rings. LoopbackExchange keeps its socket non-blocking and
 * turns to the waiter when connect, send or recv cannot go on.
 */
#include "os/socket.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/text.h"
#include "os/error.h"
#include "os/fs.h"
#include "os/posix/syscall.h"

namespace qv::os {

Result<SocketWaiter> SocketWaiter::Create() {
  const int alarm = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (alarm < 0) return LastError("eventfd");
  return SocketWaiter(alarm);
}

SocketWaiter::~SocketWaiter() {
  if (alarm_ != kNone) close(static_cast<int>(alarm_));
}

Status SocketWaiter::Wait(const Context& ctx, Socket socket, SocketEvent event) {
  const int alarm = static_cast<int>(alarm_);
  const auto wake = ctx.OnDone([alarm] { eventfd_write(alarm, 1); });
  const int events =
      (event != SocketEvent::kWrite ? POLLIN : 0) | (event != SocketEvent::kRead ? POLLOUT : 0);
  for (;;) {
    // Checked after OnDone is registered and again after each ring, so a context that ends at any
    // point is either seen here or wakes the poll.
    TRY(ctx.Check());
    pollfd watched[] = {{.fd = static_cast<int>(socket), .events = static_cast<short>(events)},
                        {.fd = alarm, .events = POLLIN}};
    if (RetryOnInterrupt([&] { return poll(watched, 2, -1); }) < 0) return LastError("poll");
    // An error or a hang-up sets revents too, so success means that the next call on the socket
    // will not block, not that it will succeed.
    if (watched[0].revents != 0) return {};
    // The alarm may be that of an earlier wait's context.
    eventfd_t rung = 0;
    eventfd_read(alarm, &rung);
  }
}

bool IsReadable(Socket socket) {
  pollfd watched{.fd = static_cast<int>(socket), .events = POLLIN};
  // The timeout of 0 makes this a look without waiting. End of stream counts as readable, and so
  // does a failed poll, which gives -1.
  return RetryOnInterrupt([&] { return poll(&watched, 1, 0); }) != 0;
}

// Tries the port by binding and listening on it, then lets it go, so the answer holds for that
// moment only. Port 0 lets the kernel choose a free one.
bool CanListenOnLoopback(uint16_t port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(probe, 1) == 0;
  ::close(probe);
  return bound;
}

// Sends the whole request, then reads until the peer closes or `limit` bytes have come. A longer
// answer is cut there without an error, and a peer that keeps the connection open is waited for
// until the context ends.
Result<std::string> LoopbackExchange(const Context& ctx, uint16_t port, std::string_view request,
                                     size_t limit) {
  TRY(ctx.Check());
  const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (raw < 0) return LastError("socket");
  const struct Closer {
    int Fd;
    ~Closer() { ::close(Fd); }
  } closer{raw};
  SocketWaiter waiter = TRY(SocketWaiter::Create());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return LastError("connect");
    // A connect under way makes the socket writable when it ends, whether it worked or not;
    // SO_ERROR then tells which.
    TRY(waiter.Wait(ctx, raw, SocketEvent::kWrite));
    int failure = 0;
    socklen_t size = sizeof failure;
    ::getsockopt(raw, SOL_SOCKET, SO_ERROR, &failure, &size);
    if (failure != 0) return SystemError(failure, "connect");
  }
  while (!request.empty()) {
    // With MSG_NOSIGNAL a peer that has gone gives an error here, not a SIGPIPE.
    const ssize_t sent = ::send(raw, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      request.remove_prefix(static_cast<size_t>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      TRY(waiter.Wait(ctx, raw, SocketEvent::kWrite));
    } else {
      return LastError("send");
    }
  }
  std::string answer;
  answer.reserve(1024);
  char buffer[16 << 10];
  while (answer.size() < limit) {
    // Never asks for more than is left: with a limit of 20000, a first read that fills the buffer
    // takes 16384 bytes and the next asks for at most 3616.
    const ssize_t got = ::recv(raw, buffer, std::min(sizeof buffer, limit - answer.size()), 0);
    if (got > 0) {
      answer.append(buffer, static_cast<size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno == EAGAIN || errno == EINTR) {
      TRY(waiter.Wait(ctx, raw, SocketEvent::kRead));
    } else {
      return LastError("recv");
    }
  }
  return answer;
}

std::vector<std::string> ListeningUnixSockets() {
  // Num RefCount Protocol Flags Type St Inode Path: a listening socket has the flag __SO_ACCEPTCON, and one
  // of the abstract namespace a path that begins with "@".
  constexpr std::string_view kListening = "00010000";
  constexpr size_t kPathField = 7;
  std::vector<std::string> paths;
  const std::string table = ReadFile("/proc/net/unix").value_or("");
  for (const std::string_view line : Lines(table)) {
    const auto fields = Fields(line);
    // An unnamed socket has only seven fields and is dropped here; the heading line has eight but
    // fails on its flags.
    if (fields.size() <= kPathField || fields[3] != kListening || !fields[kPathField].starts_with('/'))
      continue;
    // A path may hold spaces.
    paths.emplace_back(Trim(line.substr(fields[kPathField].data() - line.data())));
  }
  // Sorting brings equal paths together, as unique needs. A path repeats when its file was removed
  // and bound again while the first socket still listens.
  std::ranges::sort(paths);
  const auto repeats = std::ranges::unique(paths);
  paths.erase(repeats.begin(), repeats.end());
  return paths;
}

}  // namespace qv::os
