#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "platform/httpapi/request.h"
#include "platform/httpapi/response.h"
#include "platform/logging/logger.h"

namespace qv::httpapi {

class Listener;
struct Service;

// The time limits are those of the network, so they run on the system's clock.
// The most bytes of a request's line and headers that a server reads unless told otherwise; past them it
// answers 431.
inline constexpr size_t kDefaultMaxHeaderBytes = 64 << 10;

struct ServerOptions {
  std::string Host = "127.0.0.1";  // A name or an address; empty means every interface.
  int Port = 0;                    // 0 takes a free one.
  Duration HeaderTimeout = 30s;    // For a request's whole head, from its first byte.
  // For a request's body, from when its handler first reads it, and a second more for each MiB that has
  // arrived, so that a large upload at a fair speed is not cut off. A head or body that misses its deadline
  // is answered 408.
  Duration BodyTimeout = 60s;
  Duration IdleTimeout = 5min;  // Between requests, and for a client that stalls its answer.
  size_t MaxHeaderBytes = kDefaultMaxHeaderBytes;
  // Open connections, each of which holds a descriptor and, once it has spoken, a thread. 0 means half of
  // the process's limit on open files, and at most 4096. See ListenOptions for what happens past it.
  size_t MaxConnections = 0;
  // Places beyond that bound, taken when every connection has spoken, on which only an urgent request is
  // answered; any other is refused with 503, so that a crowd of slow clients cannot lock out the operator.
  size_t ReservedConnections = 16;
  // Connections whose request has begun but not yet wholly arrived, each holding a thread. Past it, the one
  // that has waited longest is closed. 0 means no bound.
  size_t MaxWaiting = 1024;
  // How long a stop waits, once it has ended the requests' contexts, for a handler that does not heed its
  // own, as one blocked in a call that no context reaches. Past it the server lets go of such handlers,
  // which keep what they use, so that the stop ends within its limit.
  Duration AbandonAfter = 2s;
  // Which requests are urgent. Absent means a request for /health.
  std::function<bool(const Request&)> Urgent;
  logging::Logger Log;
};

// An HTTP/1.1 server that gives each connection a thread.
class Server {
 public:
  // Listens and serves from here on. Requests run on the clock of `ctx`, but only Shutdown() ends them.
  static Result<std::unique_ptr<Server>> Start(const Context& ctx, ServerOptions options, Handler handler);

  // Ends whatever is still running and waits for its threads, at most AbandonAfter.
  ~Server();

  int Port() const;
  // "http://127.0.0.1:8000"
  std::string URL() const;

  // Stops accepting, closes idle connections, ends the contexts of streams and lets other requests finish.
  // If `grace` ends first, it ends them too and fails with that context's error.
  Status Shutdown(const Context& grace);

 private:
  Server(std::unique_ptr<Service> service, std::unique_ptr<Listener> listener);

  std::unique_ptr<Service> service_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace qv::httpapi
