#pragma once

#include "base/context.h"
#include "base/result.h"
#include "bridges/mcp/bridge.h"
#include "mcp/server/server.h"
#include "os/file.h"

namespace qv::bridges::mcp {

// Serves the tools on the transport that the settings choose: standard input and output until the input
// ends, or, in remote mode, streamable HTTP behind the peer-token check until the process is stopped.
Status Serve(const Context& ctx, Bridge& bridge, const qv::mcp::Server& server);

// The HTTP transport, started; for tests and for Serve.
class HttpService;
Result<std::unique_ptr<HttpService>> StartHttp(const Context& ctx, Bridge& bridge,
                                               const qv::mcp::Server& server);

class HttpService {
 public:
  virtual ~HttpService() = default;
  virtual std::string URL() const = 0;
  virtual Status Wait(const Context& ctx) = 0;
};

}  // namespace qv::bridges::mcp
