// The input is what an agent program sent to quorvantelisk-mcp on its standard input: JSON-RPC, a message
// a line. Tools that reach the worker find no one listening on the loopback port they are sent to.

#include <string>
#include <string_view>

#include "base/context.h"
#include "bridges/mcp/bridge.h"
#include "bridges/mcp/tools.h"
#include "fuzz/harness.h"
#include "fuzz/rpc_lines.h"
#include "mcp/server/server.h"

namespace qv::fuzz {
namespace {

bridges::mcp::Bridge& TheBridge() {
  static bridges::mcp::Bridge bridge(bridges::mcp::Settings{.WorkerURL = "http://127.0.0.1:9",
                                                            .Token = "worker-token",
                                                            .RepoID = "3",
                                                            .WebURL = "http://127.0.0.1:9"},
                                     [](const Context&) { return ScratchFolder(); });
  return bridge;
}

const qv::mcp::Server& TheServer() {
  static const qv::mcp::Server server = bridges::mcp::BuildServer(TheBridge());
  return server;
}

}  // namespace

void Run(std::string_view input) {
  const std::string output = ServeFile(input, [](os::File& in, os::File& out) {
    qv::mcp::ServeLines(Context::Background(), TheServer(), in, out).value();
  });
  // A tool call that the end of the input cancels is left unanswered.
  CheckAnswers(input, output, [](const jsonrpc::Message& message) { return message.Method == "tools/call"; });
}

}  // namespace qv::fuzz
