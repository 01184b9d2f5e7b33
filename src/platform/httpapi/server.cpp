/*
 * Starts and stops the HTTP server. The listener hands each connection to Admit(), which serves it
 * on a thread of its own, and the Service holds what those threads share. A stop works through two
 * contexts: Draining ends streams and idle connections, Aborted ends the requests still at work.
 * Since the threads refer to the Service, it must outlive them.
 */
#include "platform/httpapi/server.h"

#include <algorithm>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/scope_exit.h"
#include "base/url.h"
#include "os/env.h"
#include "platform/httpapi/connection.h"
#include "platform/httpapi/socket.h"

namespace qv::httpapi {
namespace {

void Admit(Service& service, const std::shared_ptr<Socket>& socket) {
  try {
    // The thread shares ownership of the socket but only refers to the service, so the service may
    // go only after Threads.Wait() succeeds.
    logging::Go(service.Threads, service.Options.Log, "http connection", [&service, socket] {
      const ScopeExit close([&] { socket->Close(); });
      ServeConnection(service, *socket);
    });
  } catch (const std::system_error& failure) {
    service.Options.Log.Error("http: no thread for a connection", {{"err", std::string(failure.what())}});
    socket->Close();
  }
}

// The rest of the descriptors are for the database, the agents' pipes and the files.
size_t DefaultMaxConnections() {
  constexpr size_t kMost = 4096;
  // A limit of 1024 gives 512, one of 20000 stops at 4096, and a limit of 1, halved to 0, still
  // gives 1.
  return std::clamp<size_t>(os::OpenFileLimit() / 2, 1, kMost);
}

// Keeps a server's parts for as long as the process lasts, for the handlers that still use them.
void Abandon(std::unique_ptr<Service> service, std::unique_ptr<Listener> listener) {
  using Parts = std::pair<std::unique_ptr<Service>, std::unique_ptr<Listener>>;
  // Never deleted, so that no destructor at exit takes the parts from a running handler.
  static auto* const kAbandoned = new Guarded<std::vector<Parts>>();
  kAbandoned->Lock()->emplace_back(std::move(service), std::move(listener));
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(const Context& ctx, ServerOptions options, Handler handler) {
  // Detached, so that the end of the caller's context does not stop the server.
  const Context root = ctx.Detached();
  std::unique_ptr<Service> service(
      new Service{std::move(options), std::move(handler), root.WithCancel(), root.WithCancel()});
  const ServerOptions& settled = service->Options;
  const ListenOptions listen{
      .Host = settled.Host,
      .Port = settled.Port,
      .MaxOpen = settled.MaxConnections > 0 ? settled.MaxConnections : DefaultMaxConnections(),
      .Reserve = settled.ReservedConnections,
      .Silence = settled.HeaderTimeout};
  // Connections may arrive before Start() returns. The service lives on the heap, so the reference
  // bound here stays good when its owner is moved.
  std::unique_ptr<Listener> listener =
      TRY(Listener::Open(root, listen, std::bind_front(Admit, std::ref(*service))));
  return std::unique_ptr<Server>(new Server(std::move(service), std::move(listener)));
}

Server::Server(std::unique_ptr<Service> service, std::unique_ptr<Listener> listener)
    : service_(std::move(service)), listener_(std::move(listener)) {}

Server::~Server() {
  listener_->StopAccepting();
  service_->Aborted.Cancel();
  service_->Draining.Cancel();
  const CancelScope limit = Context::Background().WithTimeout(service_->Options.AbandonAfter);
  if (service_->Threads.Wait(limit)) return;
  service_->Options.Log.Error("http: requests still running after the stop; the server lets go of them",
                              {{"requests", static_cast<int64_t>(service_->Threads.Running())}});
  Abandon(std::move(service_), std::move(listener_));
}

int Server::Port() const { return listener_->Port(); }

std::string Server::URL() const {
  const std::string& host = service_->Options.Host;
  // An empty host listens on every interface but is no address to connect to, so the URL names the
  // loopback one.
  return "http://" + url::JoinHostPort(host.empty() ? "127.0.0.1" : host, std::to_string(Port()));
}

Status Server::Shutdown(const Context& grace) {
  listener_->StopAccepting();
  service_->Draining.Cancel();
  // The result is kept before Aborted is cancelled, so a request that had to be cut off still
  // shows as a failure.
  Status drained = service_->Threads.Wait(grace);
  service_->Aborted.Cancel();
  return drained;
}

}  // namespace qv::httpapi
