#include "api/core/ready.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "platform/config/config.h"
#include "platform/queue/job.h"

namespace qv::api::core {
namespace {

constexpr std::string_view kHealthy = "healthy";
constexpr std::string_view kDegraded = "degraded";
constexpr std::string_view kUnhealthy = "unhealthy";

constexpr Duration kTimeLimit = 10s;
constexpr Duration kSlowDatabase = 5s;
constexpr double kHighFailureRate = 0.5;

struct CheckResult {
  std::string_view Name;
  std::string_view Status;
  double ResponseTime = 0;  // In milliseconds.
  json::Value Details;
  std::string Error;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("status", self.Status);
    field("response_time", self.ResponseTime);
    field("details", self.Details, json::kOmitEmpty);
    field("error", self.Error, json::kOmitEmpty);
  }
};

struct Issue {
  std::string_view Service;
  std::string Error;

  static void Fields(auto& self, auto&& field) {
    field("service", self.Service);
    field("error", self.Error, json::kOmitEmpty);
  }
};

struct Finding {
  bool Degraded = false;
  json::Object Details;
};

using Probe = Result<Finding> (*)(const Context& ctx, db::Pool& pool);

double TwoDecimals(double value) { return std::round(value * 100) / 100; }

Result<Finding> ProbeDatabase(const Context& ctx, db::Pool& pool) {
  const Instant start = ctx.Steady();
  TRY(pool.QueryOne<int64_t>(ctx, "SELECT 1"));
  return Finding{.Degraded = ctx.Since(start) > kSlowDatabase,
                 .Details = {{"database_url", PublicDatabaseAddress(config::Current()->DatabaseURL)}}};
}

Result<Finding> ProbeQueue(const Context& ctx, db::Pool& pool) {
  struct Jobs {
    int64_t Total, Queued, Running, Failed;
  };
  const Jobs jobs = TRY(pool.QueryOne<Jobs>(ctx, R"(
      SELECT count(*), count(*) FILTER (WHERE status = 'queued'), count(*) FILTER (WHERE status = 'picked'),
             count(*) FILTER (WHERE status = 'exception')
      FROM pgqueuer WHERE entrypoint = $1)",
                                            queue::kEntrypoint));
  const double rate =
      static_cast<double>(jobs.Failed) / static_cast<double>(std::max<int64_t>(jobs.Total, 1));
  return Finding{.Degraded = rate > kHighFailureRate,
                 .Details = json::Object::Ordered({{"total_jobs", jobs.Total},
                                                   {"queued_jobs", jobs.Queued},
                                                   {"running_jobs", jobs.Running},
                                                   {"failed_jobs", jobs.Failed},
                                                   {"failure_rate", TwoDecimals(rate)}})};
}

CheckResult Check(const Context& ctx, db::Pool* pool, const logging::Logger& log, std::string_view name,
                  Probe probe) {
  const Instant start = ctx.Steady();
  const Result<Finding> found = pool != nullptr ? probe(ctx, *pool) : Error("DATABASE_URL is not set");
  const double millis = TwoDecimals(static_cast<double>(ctx.Since(start) / 1us) / 1000);
  if (!found) {
    std::string error = found.error().Message();
    if (httpapi::IsDatabaseOutage(found.error())) {
      // The driver's words name the server and the login, and this route is open.
      log.Warn("database unavailable", {{"check", name}, {"err", found.error()}});
      error = "database unavailable";
    }
    return {.Name = name, .Status = kUnhealthy, .ResponseTime = millis, .Error = std::move(error)};
  }
  return {.Name = name,
          .Status = found->Degraded ? kDegraded : kHealthy,
          .ResponseTime = millis,
          .Details = found->Details};
}

std::vector<CheckResult> CheckAll(const Context& ctx, db::Pool* pool, const logging::Logger& log) {
  const CancelScope limit = ctx.WithTimeout(kTimeLimit);
  auto queue =
      std::async(std::launch::async, [&] { return Check(limit, pool, log, "queue_system", ProbeQueue); });
  return {Check(limit, pool, log, "database", ProbeDatabase), queue.get()};
}

json::Object Summarize(const std::vector<CheckResult>& checks) {
  auto summary = json::Object::Ordered({{"total", checks.size()}});
  for (const std::string_view status : {kHealthy, kUnhealthy, kDegraded}) {
    summary.Set(status, std::ranges::count(checks, status, &CheckResult::Status));
  }
  return summary;
}

bool IsPasswordParameter(std::string_view parameter) {
  const auto name = url::PathUnescape(Cut(parameter, "=").Before);
  return !name || ContainsFold(*name, "password");
}

}  // namespace

std::string PublicDatabaseAddress(std::string_view database_url) {
  static const Regex kAfterLogin(R"(^[\w+]+://[^/?]*@([^?]*)\??(.*)$)");
  const auto match = kAfterLogin.Find(database_url);
  if (!match) return "configured";
  std::vector<std::string> parameters = SplitTrimmed((*match)[2], "&");
  std::erase_if(parameters, IsPasswordParameter);
  return match->Str(1) + (parameters.empty() ? "" : "?") + Join(parameters, "&");
}

Reply Ready(db::Pool* pool, const logging::Logger& log, const Request& request) {
  const std::vector<CheckResult> checks = CheckAll(request.Ctx, pool, log);
  std::vector<Issue> issues;
  for (const CheckResult& check : checks) {
    if (check.Status == kUnhealthy) issues.push_back({check.Name, check.Error});
  }
  const bool ready = issues.empty();
  const auto body =
      json::Object::Ordered({{"status", ready ? kHealthy : kUnhealthy},
                             {"ready", ready},
                             {"service", kServiceName},
                             {"timestamp", FormatTime(request.Ctx.Now(), "%Y-%m-%dT%H:%M:%E6SZ")},
                             {"checks", checks},
                             {"summary", Summarize(checks)},
                             {"critical_issues", issues}});
  return WriteJSON(ready ? 200 : 503, body,
                   {{"Cache-Control", "no-cache, no-store, must-revalidate"},
                    {"X-Ready-Status", ready ? "ready" : "not-ready"}});
}

}  // namespace qv::api::core
