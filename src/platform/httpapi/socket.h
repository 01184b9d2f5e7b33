#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

// The TCP layer under the server. Its time limits run on the system's clock.

namespace qv::httpapi {

inline constexpr ErrorKind kErrIOTimeout{"i/o timeout"};

// An accepted connection with blocking calls for one thread. It keeps reading a little ahead of that thread,
// which is how it notices a peer that leaves while a handler is busy.
class Socket {
 public:
  virtual ~Socket() = default;

  // Ends when the connection is reset, a write fails, or on Close(). The end of the peer's input alone
  // does not end it, since a client may half-close after its request.
  virtual const Context& Lifetime() const = 0;

  // Ends with Lifetime, and also when the peer has stopped sending.
  virtual const Context& Input() const = 0;

  // Whether the connection came in past the bound, on one of the places kept so that a few urgent requests
  // still get through a crowd (see ListenOptions).
  virtual bool Reserved() const { return false; }

  // Waits for some bytes. The peer's end is an error too.
  virtual Result<std::string> Read(Duration timeout) = 0;
  // A failure closes the socket.
  virtual Status Write(std::string_view data, Duration timeout) = 0;

  // Tells the peer that nothing more is coming.
  virtual void CloseWrite() = 0;
  // Interrupts the other calls. Any thread may call it, more than once.
  virtual void Close() = 0;
};

struct ListenOptions {
  std::string Host;
  int Port = 0;
  // Connections that the listener holds at once. Past it, a new connection takes the place of the oldest
  // that has sent nothing yet; when there is none it takes one of the `Reserve` places beyond the bound,
  // where the oldest connection gives way to it when all are taken, or is refused at once when there are
  // none.
  size_t MaxOpen = 1024;
  size_t Reserve = 0;
  // A connection that sends nothing for this long is closed, and then told to `OnSilent`, on the
  // listener's thread.
  Duration Silence = 30s;
  std::function<void()> OnSilent;
};

// A listening port, and the one thread that moves the bytes of all its sockets. It must outlive their use.
// A connection costs no more than its descriptor until its first bytes arrive.
class Listener {
 public:
  using OnAccept = std::function<void(std::shared_ptr<Socket>)>;

  // The sockets' lifetimes are on the clock of `ctx`. `on_accept` gets each socket once it has bytes to
  // read, and must not block.
  static Result<std::unique_ptr<Listener>> Open(const Context& ctx, const ListenOptions& options,
                                                OnAccept on_accept);

  virtual ~Listener() = default;

  virtual int Port() const = 0;

  // On return the port is free and `on_accept` has had its last call.
  virtual void StopAccepting() = 0;
};

}  // namespace qv::httpapi
