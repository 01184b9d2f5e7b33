#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/guarded.h"
#include "base/json.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/protocol/types.h"
#include "os/file.h"

// The serving end of the Model Context Protocol: tools and their calls, whatever carries the messages.
namespace qv::mcp {

// The revisions that a server answers in kind; a client asking for any other gets the first.
inline constexpr std::string_view kServedVersions[] = {"2025-06-18", "2025-03-26"};

// The verified bearer token of an HTTP request, as a verifier gives it.
struct TokenInfo {
  std::string UserID;
  Time Expiration{};
  std::map<std::string, std::any, std::less<>> Extra;

  // The extra entry of that name and type, or null.
  template <class T>
  const T* Get(std::string_view key) const {
    auto found = Extra.find(key);
    return found == Extra.end() ? nullptr : std::any_cast<T>(&found->second);
  }
};

// What a tool knows of the call in hand. `Token` is null over standard input and output.
struct Call {
  Context Ctx;
  const TokenInfo* Token = nullptr;
};

// The text of the one text content of a result.
struct ToolResult {
  std::string Text;
  bool IsError = false;
};

// Gets arguments that have passed the tool's input schema.
using ToolHandler = std::function<ToolResult(const Call& call, const json::Value& arguments)>;

// A tools/call request that has passed its tool's input schema, ready to run.
struct PreparedCall {
  json::Value ID;
  size_t Tool = 0;
  json::Value Arguments;
};

// Safe for concurrent calls once its tools are added.
class Server {
 public:
  explicit Server(Implementation info) : info_(std::move(info)) {}

  // A tool of a name already taken is a crash.
  void AddTool(Tool tool, ToolHandler handler);
  const std::vector<Tool>& Tools() const { return tools_; }

  // The answer to a request, or nothing for a notification or a response. The revision that an
  // initialize request settles on is stored in `version` when given.
  std::optional<jsonrpc::Message> Handle(const Call& call, const jsonrpc::Message& message,
                                         std::string* version = nullptr) const;

  // A tools/call request checked without running it: the refusal of its name or arguments, or the call to
  // Run. Handle does both in one.
  std::variant<jsonrpc::Message, PreparedCall> Prepare(const jsonrpc::Message& message) const;
  jsonrpc::Message Run(const Call& call, const PreparedCall& prepared) const;

  // Whether a method is one that the server answers; any other is Method not found, before initialize too.
  static bool Knows(std::string_view method);

  // The revision answered to a client that asks for `requested`.
  static std::string_view Negotiate(std::string_view requested);

  // Whether a revision lets a client send a batch; from 2025-06-18 on, a body or line holds one message.
  static bool AllowsBatches(std::string_view version);

  // The refusal of a batch where the revision has none, and of a request before initialization.
  static jsonrpc::Message NoBatches(std::string_view version);
  static jsonrpc::Message NotInitialized(const json::Value& id);

 private:
  Implementation info_;
  std::vector<Tool> tools_;
  std::vector<ToolHandler> handlers_;
};

// The calls of one client that it may still cancel, by their ids. Safe for concurrent use.
class InFlightCalls {
 public:
  // The context of a call with that id, which ends with `parent` or when the client cancels it.
  std::shared_ptr<CancelScope> Start(const Context& parent, const json::Value& id);
  // Ends the call of that id, if one is in flight; its answer is then unwanted.
  void Cancel(const json::Value& id);
  // Forgets the call. Whether its answer is still wanted.
  bool Finish(const json::Value& id);

 private:
  struct Entry {
    std::shared_ptr<CancelScope> Call;
    bool Cancelled = false;
  };
  Guarded<std::map<std::string, Entry, std::less<>>> calls_;
};

// Serves one client over a pair of byte streams, a JSON-RPC message a line, until the input ends, which is
// success. Tool calls run on threads of their own, so a slow tool holds up no other; one that no thread can
// be started for is refused. A call that the client cancels is ended and left unanswered; the end of the
// input cancels all that are in flight, and they too are left unanswered, for the client has gone.
Status ServeLines(const Context& ctx, const Server& server, os::File& in, os::File& out);

}  // namespace qv::mcp
