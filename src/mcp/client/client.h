#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "mcp/client/transport.h"  // IWYU pragma: export
#include "mcp/protocol/types.h"    // IWYU pragma: export

namespace qv::mcp {

// A session with one server, for one thread at a time. `ctx`, which is also the transport's, bounds all of
// it: once that has ended, every failure is the context's. A server's refusal carries a jsonrpc::Fault.
class Client {
 public:
  // Offers kProtocolVersion and accepts whichever revision the server answers with.
  static Result<Client> Connect(const Context& ctx, std::unique_ptr<Transport> transport,
                                Implementation self);

  // The tools of all pages, in the server's order.
  Result<std::vector<Tool>> ListTools();

 private:
  Client(Context ctx, std::unique_ptr<Transport> transport)
      : ctx_(std::move(ctx)), transport_(std::move(transport)) {}

  Result<json::Value> Call(std::string_view method, json::Value params);
  Status Send(const jsonrpc::Message& message);
  Result<std::vector<jsonrpc::Message>> Receive();

  Context ctx_;
  std::unique_ptr<Transport> transport_;
  int64_t last_id_ = 0;
  bool offers_tools_ = false;
};

}  // namespace qv::mcp
