#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "mcp/mcpreg/records.h"

// Spares runs that start close together from listing the same server again. An entry lasts 30 s, and only
// while the server's UpdatedAt stays the same. One cache serves all threads.
namespace qv::mcpreg {

std::optional<std::vector<DiscoveredTool>> CachedTools(Time now, const Server& server);
void CacheTools(std::vector<DiscoveredTool> tools, Time now, const Server& server);
void InvalidateDiscovery(int64_t server_id);

}  // namespace qv::mcpreg
