#include "e2e/strike.h"

#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/httpapi/middleware.h"
#include "support/eventually.h"

namespace qv::test {

void Hold::AwaitWaiter() const {
  const bool waited = Eventually(
      [&] { return db_.Count("pg_stat_activity WHERE $1::int = ANY(pg_blocking_pids(pid))", pid_) > 0; });
  if (!waited) throw std::runtime_error("nobody came to wait for the held locks");
}

Result<httpx::Response> StrikeWhileHeld(Hold& hold, const Worker& worker, std::string_view target,
                                        std::string body, const std::function<void()>& strike) {
  httpx::Request request = httpx::Post(worker.Api().URL(target), "application/json", std::move(body),
                                       {{std::string(httpapi::kTokenHeader), std::string(Worker::kToken)}});
  std::optional<Result<httpx::Response>> outcome;
  {
    const std::jthread call([&] {
      outcome.emplace(httpx::Client(std::chrono::minutes(2)).Do(Context::Background(), std::move(request)));
    });
    hold.AwaitWaiter();
    strike();
  }
  hold.Release();
  return std::move(*outcome);
}

void EndOutage(const Cluster& server) {
  std::this_thread::sleep_for(std::chrono::seconds(20));
  server.Start();
}

}  // namespace qv::test
