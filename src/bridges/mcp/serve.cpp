/*
 * Runs the MCP server on standard input and output or, in remote mode, over HTTP. The HTTP handler
 * is nested: the host check is outermost, then the bearer check, then the transport, so a request
 * under a foreign name is refused before its token costs a dashboard call. The handler keeps a
 * reference to the Bridge, which must therefore outlive the returned service.
 */
#include "bridges/mcp/serve.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/sync.h"
#include "base/time.h"
#include "mcp/server/http.h"
#include "os/stdio.h"
#include "platform/httpapi/server.h"

namespace qv::bridges::mcp {
namespace {

class Service final : public HttpService {
 public:
  explicit Service(std::unique_ptr<httpapi::Server> server) : server_(std::move(server)) {}
  std::string URL() const override { return server_->URL(); }
  // Nothing notifies the condition and the predicate stays false, so the wait can end only through
  // the context. The mutex exists because Await needs a lock.
  Status Wait(const Context& ctx) override {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    return ctx.Await(never, lock, [] { return false; });
  }

 private:
  std::unique_ptr<httpapi::Server> server_;
};

}  // namespace

Result<std::unique_ptr<HttpService>> StartHttp(const Context& ctx, Bridge& bridge,
                                               const qv::mcp::Server& server) {
  auto transport = std::make_shared<qv::mcp::StreamableHttp>(server);
  httpapi::Handler handler =
      qv::mcp::RequireKnownHost(qv::mcp::HostCheck(bridge.Config().Host, bridge.Config().AllowedHosts,
                                                   std::string(kAllowedHostsVariable)),
                                qv::mcp::RequireBearerToken(
                                    [&bridge](const Context& request_ctx, std::string_view token) {
                                      // The request's own context is used, not the one the server
                                      // was started with, so the check is bound to the request's
                                      // lifetime.
                                      return bridge.VerifyPeerToken(request_ctx, token);
                                    },
                                    transport));
  httpapi::ServerOptions options{
      .Host = bridge.Config().Host, .Port = bridge.Config().Port, .HeaderTimeout = 30s};
  auto started = TRY(httpapi::Server::Start(ctx, std::move(options), std::move(handler)));
  return std::unique_ptr<HttpService>(std::make_unique<Service>(std::move(started)));
}

Status Serve(const Context& ctx, Bridge& bridge, const qv::mcp::Server& server) {
  if (!bridge.Config().Remote()) return qv::mcp::ServeLines(ctx, server, os::Stdin(), os::Stdout());
  auto service = TRY(StartHttp(ctx, bridge, server));
  const Time now = ctx.Now();
  // Written after the start succeeded, so the line means that the server is up. A failed write is
  // ignored and does not stop serving.
  os::Stderr()
      .Write(fmt::format("{} Quorvantelisk MCP serving Streamable HTTP on {}:{}\n",
                         FormatTime(now, "%Y/%m/%d %H:%M:%S", LocalOffset(now)), bridge.Config().Host,
                         bridge.Config().Port))
      .Ignore();
  return service->Wait(ctx);
}

}  // namespace qv::bridges::mcp
