#include "e2e/strike.h"

#include <stdexcept>
#include <utility>

#include "platform/httpapi/middleware.h"
#include "support/eventually.h"

namespace qv::test {

void Hold::AwaitWaiter() const {
  const bool waited = Eventually(
      [&] { return db_.Count("pg_stat_activity WHERE $1::int = ANY(pg_blocking_pids(pid))", pid_) > 0; });
  if (!waited) throw std::runtime_error("nobody came to wait for the held locks");
}

Attempt::Attempt(const Worker& worker, std::string_view target, std::string body) {
  httpx::Request request = httpx::Post(worker.Api().URL(target), "application/json", std::move(body),
                                       {{std::string(httpapi::kTokenHeader), std::string(Worker::kToken)}});
  call_ = std::jthread([this, request = std::move(request)]() mutable {
    outcome_.emplace(httpx::Client(std::chrono::minutes(2)).Do(Context::Background(), std::move(request)));
  });
}

const Result<httpx::Response>& Attempt::Outcome() {
  if (call_.joinable()) call_.join();
  return *outcome_;
}

}  // namespace qv::test
