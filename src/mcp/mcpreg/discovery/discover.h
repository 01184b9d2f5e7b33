#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "mcp/mcpreg/discovery/secrets.h"  // IWYU pragma: export
#include "mcp/mcpreg/records.h"
#include "platform/httpx/client.h"

namespace qv::mcpreg {

// Starts or calls the server and gives all its tools, sorted by name. Only `ctx` limits how long that takes.
// The errors are those of ResolveSecrets and of CleanErr.
Result<std::vector<DiscoveredTool>> Discover(const Context& ctx, const Resolver& resolve,
                                             const Server& server);
Result<std::vector<DiscoveredTool>> DiscoverWithSecrets(const Context& ctx, const Secrets& secrets,
                                                        const Server& server);

// "<stage>: <the error, redacted and on one line>", or "<stage>: timed out", which is still a
// kErrDeadlineExceeded.
Error CleanErr(std::string_view stage, const Error& error);

// Keeps the secrets sent to `url` on its host, and out of the clear if it is an https address.
httpx::RedirectPolicy DiscoveryRedirects(std::string_view url);

}  // namespace qv::mcpreg
