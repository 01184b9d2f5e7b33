/*
 * Builds the program's pool from its settings, refusing a missing or malformed URL or pool size
 * before a Pool is made.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "base/text.h"
#include "os/env.h"
#include "platform/config/settings.h"
#include "platform/db/db.h"

namespace qv::db {
namespace {

Result<int> PoolSize(const ConnConfig& config, int64_t concurrency) {
  const std::string given = config.Get("pool_max_conns");
  if (given.empty()) {
    // A concurrency of 4 gives 3 * 4 + 8 = 20, and from 11 on the cap of 40 holds. The inner clamp
    // keeps the product from overflowing; more than 40 CPUs still raise the result.
    const int64_t needed = std::min<int64_t>(40, 3 * std::clamp<int64_t>(concurrency, 1, 40) + 8);
    return std::max(static_cast<int>(needed), os::CpuCount());
  }
  // Unreadable text becomes 0, which the next line refuses.
  const int64_t size = ParseInt(given).value_or(0);
  if (size < 1 || !std::in_range<int>(size)) return Errorf("invalid pool_max_conns {}", Quoted(given));
  return static_cast<int>(size);
}

}  // namespace

Result<std::unique_ptr<Pool>> NewPool(const config::Settings& settings) {
  const std::string url = settings.NormalizedDatabaseURL();
  if (url.empty()) return Error("DATABASE_URL is not set");
  ConnConfig config = TRY(ConnConfig::Parse(url).Wrap("parse DATABASE_URL"));
  const int size = TRY(PoolSize(config, settings.WorkerConcurrency).Wrap("parse DATABASE_URL"));
  return std::make_unique<Pool>(config.AllowAmbientPassword(), size);
}

}  // namespace qv::db
