#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "mcp/protocol/jsonrpc.h"
#include "platform/httpx/client.h"
#include "platform/proc/proc.h"

namespace qv::mcp {

// Carries messages to one server and back, for one thread at a time. It works until the context that it was
// made with ends. Destroying it takes leave of the server, which may last 2 s.
class Transport {
 public:
  virtual ~Transport() = default;

  virtual Status Send(const jsonrpc::Message& message) = 0;
  // Waits for the server's next message or batch. Only after a request that is still unanswered.
  virtual Result<std::vector<jsonrpc::Message>> Receive() = 0;
  // Told of the revision that the server chose.
  virtual void SetProtocolVersion(std::string_view /*version*/) {}
};

// Starts the server as a child with exactly `env`. Its standard error is shown nowhere.
Result<std::unique_ptr<Transport>> StartStdio(const Context& ctx, const proc::Argv& argv, proc::Env env);

// Streamable HTTP, with `headers` on every request. It neither reconnects nor opens a stream of its own for
// what the server has to say between requests.
std::unique_ptr<Transport> OpenHttp(const Context& ctx, httpx::Client client, std::string url,
                                    httpx::Headers headers);

}  // namespace qv::mcp
