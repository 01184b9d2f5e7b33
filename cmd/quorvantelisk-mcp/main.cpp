#include <string>

#include <fmt/format.h>

#include "base/time.h"
#include "bridges/mcp/serve.h"
#include "bridges/mcp/settings.h"
#include "bridges/mcp/tools.h"
#include "os/env.h"
#include "os/stdio.h"

int main(int argc, char** argv) {
  using namespace qv;
  os::StartProgram(argc, argv);
  const std::string program = os::Executable().value_or("");
  bridges::mcp::Bridge bridge(bridges::mcp::ReadSettings(
      bridges::mcp::ProcessEnv, program, bridges::mcp::AdminStore(bridges::mcp::ProcessEnv, program)));
  const mcp::Server server = bridges::mcp::BuildServer(bridge);
  const Context ctx = Context::Background();
  if (Status served = bridges::mcp::Serve(ctx, bridge, server); !served) {
    const Time now = ctx.Now();
    os::Stderr()
        .Write(fmt::format("{} quorvantelisk-mcp: {}\n",
                           FormatTime(now, "%Y/%m/%d %H:%M:%S", LocalOffset(now)), served.error()))
        .Ignore();
    return 1;
  }
  return 0;
}
