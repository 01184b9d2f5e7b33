#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "bridges/acp/config.h"
#include "os/file.h"
#include "platform/httpx/client.h"

// The command line of quorvantelisk-acp: the ACP mode, --setup and --version.
namespace qv::bridges::acp {

// "0.0.0-dev" on a build without a stamped version.
std::string VersionText();

// The exit code.
int Run(const Context& ctx, const std::vector<std::string>& args, os::File& in, os::File& out, os::File& err,
        const Lookup& env);

// Speaks ACP on `in` and `out` until the editor leaves or `ctx` ends; logs go to `err`, each line prefixed.
int Serve(const Context& ctx, os::File& in, os::File& out, os::File& err, const Lookup& env);

// Asks for the address and the token, checks them against the gateway and saves them at `path`.
int RunSetup(const Context& ctx, os::File& in, os::File& out, const std::string& path,
             std::optional<httpx::Client> http = std::nullopt);

}  // namespace qv::bridges::acp
