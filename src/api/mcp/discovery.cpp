/*
 * Asks a server for its tools and hands the list to the store. A server that cannot be listed is a
 * normal result with Failure set, not an error of the function.
 */
#include "api/mcp/discovery.h"

#include <utility>

#include "api/mcp/wire.h"
#include "mcp/mcpreg/discovery/discover.h"
#include "mcp/mcpreg/review/review.h"
#include "mcp/mcpreg/store/store.h"

namespace qv::api::mcp {

Result<Discovery> DiscoverNow(const Context& ctx, db::Pool& pool, const logging::Logger& log,
                              const mcpreg::Server& server, std::string_view source) {
  // The time limit covers the outside call alone. The store calls below use ctx itself, so a
  // listing that ran out of time can still be recorded.
  const auto tools = mcpreg::Discover(ctx.WithTimeout(kOutsideLimit), mcpreg::VaultResolver, server);
  if (!tools) {
    mcpreg::RecordDiscoveryError(ctx, pool, server.ID, tools.error().Message());
    return Discovery{.Failure = Shown(tools.error().Message())};
  }
  mcpreg::DiscoveryResult result = TRY(OrStoreErr(mcpreg::ApplyDiscovery(ctx, pool, server.ID, *tools)));
  if (!result.Held.empty()) {
    log.Warn("mcp_server_held", {{"server", server.Name}, {"tools", result.Held}, {"source", source}});
  }
  return Discovery{.Applied = std::move(result)};
}

}  // namespace qv::api::mcp
