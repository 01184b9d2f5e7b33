/*
 * Passes short messages between processes of one user over a Unix socket, and hands addresses to
 * the desktop through xdg-open. A sender connects, writes one message and closes; that end of the
 * stream is what marks the message's end, as there is no length or delimiter. The server reads one
 * connection at a time on its own thread and calls the callback there, until Close wakes and joins
 * that thread.
 */
#include "os/open.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <utility>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "os/process.h"

namespace qv::os {
namespace {

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the zeroed struct supplies: with the
  // 108 bytes of Linux, 107 characters pass and 108 are refused.
  if (path.size() >= sizeof(address.sun_path)) return Errorf("the socket path {} is too long", path);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Owns the listening descriptor and the socket's file from construction on. The callback must not
// call Close or destroy the server, since it runs on the very thread that Close joins.
class PosixServer final : public LocalServer {
 public:
  PosixServer(std::string path, int fd, std::function<void(std::string)> on_message)
      : path_(std::move(path)), fd_(fd), on_message_(std::move(on_message)) {
    // Started in the body, once every member that the thread reads is initialised.
    thread_ = std::thread([this] { Accept(); });
  }
  ~PosixServer() override { Close(); }

  void Close() override {
    if (closed_.exchange(true)) return;
    // Wakes the accept below, which then fails.
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the descriptor is closed, so that the thread cannot accept on a number that
    // has since been reused.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  void Accept() {
    while (!closed_) {
      const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Only this user's processes speak here, and one that connects and stays silent holds up neither
      // the next sender nor Close.
      ucred credentials{};
      socklen_t size = sizeof(credentials);
      if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
          credentials.uid != ::geteuid()) {
        ::close(peer);
        continue;
      }
      const timeval limit{.tv_sec = 2, .tv_usec = 0};
      ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      std::string message;
      char buffer[4096];
      // The size is checked before each read, so a message can pass 1 MiB by part of a buffer: at
      // most 1048575 + 4096 = 1052671 bytes.
      while (message.size() < 1 << 20) {
        const ssize_t got = ::read(peer, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        // Ends at the sender's close, and also when two seconds pass without data, where read
        // fails with EAGAIN. The callback gets what has arrived by then, which may be empty.
        if (got <= 0) break;
        message.append(buffer, static_cast<size_t>(got));
      }
      ::close(peer);
      if (!closed_) on_message_(std::move(message));
    }
  }

  std::string path_;
  int fd_;
  std::function<void(std::string)> on_message_;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace

std::string LocalServerName(const std::string& path) { return path; }

Status OpenWithDefaultHandler(std::string_view address) {
  // The address is a single argument, with no shell to split it. Success means that xdg-open
  // started; its exit status is not looked at here.
  const Result<Pid> started = StartDetached({.Argv = {"xdg-open", std::string(address)}}, "/dev/null");
  if (!started && started.error().Is(kErrExecutableNotFound)) {
    return Errorf(
        "xdg-open, which hands it to the desktop's own program, is not installed (it comes with "
        "xdg-utils)");
  }
  TRY(started);
  return {};
}

Result<std::unique_ptr<LocalServer>> LocalServer::Serve(std::string path,
                                                        std::function<void(std::string)> on_message) {
  const sockaddr_un address = TRY(Address(path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("cannot make a socket: {}", std::strerror(errno));
  // A socket left by a process that ended is in the way; the caller holds the lock that says so.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0) {
    // Kept because close may change errno.
    const int error = errno;
    ::close(fd);
    return Errorf("cannot listen on {}: {}", path, std::strerror(error));
  }
  ::chmod(path.c_str(), 0600);
  return std::unique_ptr<LocalServer>(
      std::make_unique<PosixServer>(std::move(path), fd, std::move(on_message)));
}

Status SendLocal(const std::string& path, std::string_view message) {
  const sockaddr_un address = TRY(Address(path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("cannot make a socket: {}", std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    ::close(fd);
    return Errorf("nobody listens on {}: {}", path, std::strerror(error));
  }
  size_t sent = 0;
  while (sent < message.size()) {
    // With MSG_NOSIGNAL a server that has hung up gives EPIPE here instead of a SIGPIPE, which
    // would by default end the process.
    const ssize_t wrote = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      const int error = errno;
      ::close(fd);
      return Errorf("cannot write to {}: {}", path, std::strerror(error));
    }
    sent += static_cast<size_t>(wrote);
  }
  ::close(fd);
  return {};
}

}  // namespace qv::os
