/*
 * Keeps the tools last listed for each server in one map for the process, guarded by a lock. A
 * lookup checks an entry's age and the server's UpdatedAt, while storing also clears out expired
 * entries.
 */
#include "mcp/mcpreg/discovery/cache.h"

#include <map>
#include <utility>

#include "base/guarded.h"

namespace qv::mcpreg {
namespace {

constexpr Duration kLifetime = 30s;

struct Entry {
  Time ServerUpdatedAt;
  Time At;
  std::vector<DiscoveredTool> Tools;

  // An entry exactly 30 s old still counts.
  bool Expired(Time now) const { return now - At > kLifetime; }
};

Guarded<std::map<int64_t, Entry>>& Cache() {
  static Guarded<std::map<int64_t, Entry>> cache;
  return cache;
}

}  // namespace

std::optional<std::vector<DiscoveredTool>> CachedTools(Time now, const Server& server) {
  const auto cache = Cache().Lock();
  const Entry* entry = FindOrNull(*cache, server.ID);
  if (entry == nullptr || entry->ServerUpdatedAt != server.UpdatedAt || entry->Expired(now)) {
    return std::nullopt;
  }
  // Copies the tools while the lock is held, since the entry may be replaced or erased as soon as
  // it is released.
  return entry->Tools;
}

void CacheTools(std::vector<DiscoveredTool> tools, Time now, const Server& server) {
  const auto cache = Cache().Lock();
  // Lookups leave expired entries in place; without this, servers no longer listed would stay in
  // the map.
  std::erase_if(*cache, [now](const auto& entry) { return entry.second.Expired(now); });
  (*cache)[server.ID] = {server.UpdatedAt, now, std::move(tools)};
}

void InvalidateDiscovery(int64_t server_id) { Cache().Lock()->erase(server_id); }

}  // namespace qv::mcpreg
