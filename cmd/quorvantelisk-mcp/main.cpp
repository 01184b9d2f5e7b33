/*
 * Serves the bridge's tools over MCP until Serve returns. Arguments are dealt with first, then the
 * settings are read from the environment and the admin store, the bridge is made from them and the
 * server from the bridge. A failure of Serve is told on standard error, since standard output may
 * be carrying the protocol, and gives exit code 1.
 */
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/time.h"
#include "base/usage.h"
#include "bridges/mcp/serve.h"
#include "bridges/mcp/settings.h"
#include "bridges/mcp/tools.h"
#include "os/env.h"
#include "os/stdio.h"

namespace {

constexpr std::string_view kUsage =
    "usage: quorvantelisk-mcp\n"
    "\n"
    "The MCP tool server that agent programs start: it speaks MCP on standard\n"
    "input and output, or with QUORVANTELISK_MCP_TRANSPORT=http serves streamable\n"
    "HTTP on QUORVANTELISK_MCP_HOST:QUORVANTELISK_MCP_PORT (127.0.0.1:8900). It\n"
    "takes no arguments: every setting comes from the environment\n"
    "(QUORVANTELISK_WORKER_URL, QUORVANTELISK_TOKEN, QUORVANTELISK_WEB_URL, ...).\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  const auto args = os::StartProgram(argc, argv);
  if (const auto answer = AnswerBareArguments("quorvantelisk-mcp", kUsage, args)) return os::Answer(*answer);
  // Stays empty when the program's own path cannot be found, and the start goes on.
  const std::string program = os::Executable().value_or("");
  // Declared before the server that is built on it, and so destroyed after it.
  bridges::mcp::Bridge bridge(bridges::mcp::ReadSettings(
      bridges::mcp::ProcessEnv, program, bridges::mcp::AdminStore(bridges::mcp::ProcessEnv, program)));
  const mcp::Server server = bridges::mcp::BuildServer(bridge);
  const Context ctx = Context::Background();
  if (Status served = bridges::mcp::Serve(ctx, bridge, server); !served) {
    // One reading of the clock serves both the time and its offset, so the two agree even around a
    // clock change.
    const Time now = ctx.Now();
    os::Stderr()
        .Write(fmt::format("{} quorvantelisk-mcp: {}\n",
                           FormatTime(now, "%Y/%m/%d %H:%M:%S", LocalOffset(now)), served.error()))
        .Ignore();
    return 1;
  }
  return 0;
}
