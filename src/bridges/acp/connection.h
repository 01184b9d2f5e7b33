#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/thread_group.h"
#include "mcp/protocol/jsonrpc.h"
#include "os/file.h"
#include "platform/logging/logger.h"

// The agent's end of an ACP connection: JSON-RPC 2.0, one message a line, with requests both ways.
namespace qv::bridges::acp {

// An error that the editor receives as a JSON-RPC error.
struct RequestError {
  int64_t Code = 0;
  std::string Message;
  json::Value Data;
};
Error Refusal(int64_t code, std::string message, json::Value data = {});

// Serves requests with `Handle`, each on a thread of its own, and refuses one that no thread can be started
// for; notifications go to `Notify` in their order.
// Both learn the message's `arrival`, its place among the editor's messages as they were read, from 1 on, so
// that a notification can tell the requests that came before it from those that follow it.
class Connection {
 public:
  using Handler = std::function<Result<json::Value>(const Context& ctx, std::string_view method,
                                                    const json::Value& params, uint64_t arrival)>;
  using Notifier = std::function<void(std::string_view method, const json::Value& params, uint64_t arrival)>;

  Connection(os::File& out, logging::Logger log) : out_(out), log_(std::move(log)) {}
  ~Connection();

  // Reads until the input ends or `ctx` does. Requests still at work are cancelled, then awaited.
  Status Serve(const Context& ctx, os::File& in, Handler handle, Notifier notify);

  // A request to the editor, answered when it replies, the connection ends or `ctx` does.
  Result<json::Value> Request(const Context& ctx, std::string_view method, const json::Value& params);
  Status Notify(std::string_view method, const json::Value& params);

 private:
  struct Pending {
    bool Done = false;
    jsonrpc::Message Answer;
  };

  Status Send(const jsonrpc::Message& message);
  void Answer(const jsonrpc::Message& response);

  os::File& out_;
  logging::Logger log_;
  std::mutex writing_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<int64_t, Pending> pending_;
  int64_t next_id_ = 1;
  bool closed_ = false;
  ThreadGroup requests_;
};

}  // namespace qv::bridges::acp
