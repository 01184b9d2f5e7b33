#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "base/zone.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "platform/endpoints.h"
#include "platform/httpx/address.h"
#include "platform/httpx/client.h"
#include "sessions/claude/claude.h"
#include "sessions/claude_home.h"
#include "sessions/usage/limits.h"

namespace qv::sessions {
namespace {

constexpr Duration kAskEvery = 60s;
constexpr Duration kRequestLimit = 5s;
constexpr size_t kAnswerLimit = 1 << 20;
constexpr std::string_view kUsageURLSetting = "QUORVANTELISK_CLAUDE_USAGE_URL";

struct Window {
  std::optional<double> Utilization;
  std::string ResetsAt;

  static void Fields(auto& self, auto&& field) {
    field("utilization", self.Utilization);
    field("resets_at", self.ResetsAt);
  }
};

struct ClaudeUsage {
  std::optional<Window> FiveHour;
  std::optional<Window> SevenDay;

  static void Fields(auto& self, auto&& field) {
    field("five_hour", self.FiveHour);
    field("seven_day", self.SevenDay);
  }
};

struct OAuth {
  std::string AccessToken;
  int64_t ExpiresAt = 0;

  static void Fields(auto& self, auto&& field) {
    field("accessToken", self.AccessToken);
    field("expiresAt", self.ExpiresAt);
  }
};

struct Credentials {
  std::optional<OAuth> ClaudeAiOauth;

  static void Fields(auto& self, auto&& field) { field("claudeAiOauth", self.ClaudeAiOauth); }
};

struct Cache {
  std::mutex Lock;
  std::optional<Time> FetchedAt;
  std::optional<ClaudeUsage> Value;
  std::optional<ClaudeUsage> LastGood;
};

Cache& UsageCache() {
  static Cache cache;
  return cache;
}

std::vector<std::string> CredentialDirs() {
  std::vector<std::string> dirs;
  const auto add = [&](std::string dir) {
    if (!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
      dirs.push_back(std::move(dir));
  };
  add(os::Getenv("CLAUDE_CONFIG_DIR"));
  if (const Result<std::string> home = os::HomeDir()) add(path::Join(*home, ".claude"));
  // A worker started through sudo looks in the invoking user's login too.
  if (const std::string user = os::Getenv("SUDO_USER"); !user.empty() && user != "root") {
    if (const Result<std::string> home = os::HomeDirOf(user)) add(path::Join(*home, ".claude"));
  }
  add(ClaudeHome());
  return dirs;
}

// The stored login that expires last; a login without expiry counts as the last.
Result<std::string> OAuthToken(Time now) {
  Error error("no OAuth login");
  std::optional<OAuth> kept;
  const auto expiry = [](const OAuth& login) {
    return login.ExpiresAt > 0 ? login.ExpiresAt : std::numeric_limits<int64_t>::max();
  };
  for (const std::string& dir : CredentialDirs()) {
    const Result<std::string> blob = os::ReadFile(path::Join(dir, ".credentials.json"));
    if (!blob) continue;
    Result<Credentials> decoded = json::Decode<Credentials>(*blob);
    if (!decoded) {
      error = decoded.error();
      continue;
    }
    if (!decoded->ClaudeAiOauth || decoded->ClaudeAiOauth->AccessToken.empty()) continue;
    const OAuth& login = *decoded->ClaudeAiOauth;
    if (login.ExpiresAt > 0 && now > FromUnixMillis(login.ExpiresAt)) {
      error = Error("OAuth token expired");
      continue;
    }
    if (!kept || expiry(login) > expiry(*kept)) kept = login;
  }
  if (!kept) return error;
  return kept->AccessToken;
}

// The endpoint's host: https, or http to this machine alone, so that the login goes nowhere else.
Result<std::string> UsageURL() {
  const std::string base(
      TrimRight(config::Lookup(kUsageURLSetting).value_or(std::string(endpoints::kAnthropicAPI)), "/"));
  const Result<url::URL> parsed = url::Parse(base);
  if (!parsed || parsed->Host.empty() ||
      !(parsed->Scheme == "https" ||
        (parsed->Scheme == "http" && httpx::IsLoopbackHost(parsed->Hostname())))) {
    return Errorf("{} must be an https address, or http on this machine", kUsageURLSetting);
  }
  return base + "/api/oauth/usage";
}

Result<ClaudeUsage> RequestUsage(const Context& ctx, Time now) {
  const std::string token = TRY(OAuthToken(now));
  const std::string address = TRY(UsageURL());
  const httpx::Response response = TRY(httpx::Client(kRequestLimit)
                                           .Do(ctx,
                                               httpx::Get(address, {{"Authorization", "Bearer " + token},
                                                                    {"anthropic-beta", "oauth-2025-04-20"},
                                                                    {"Content-Type", "application/json"}}),
                                               kAnswerLimit));
  if (response.Status != 200) return Errorf("{} {}", response.Status, response.Reason);
  ClaudeUsage usage = TRY(response.JSON<ClaudeUsage>());
  if (!usage.FiveHour || !usage.FiveHour->Utilization) return Error("no five_hour window");
  return usage;
}

bool WindowOpen(const std::optional<ClaudeUsage>& usage, Time now) {
  if (!usage || !usage->FiveHour) return false;
  const Result<Time> resets = ParseRFC3339(usage->FiveHour->ResetsAt);
  return resets && *resets > now;
}

std::optional<ClaudeUsage> FetchUsage(const Context& ctx) {
  Cache& cache = UsageCache();
  const std::lock_guard lock(cache.Lock);
  const Time now = ctx.Now();
  if (cache.FetchedAt && now - *cache.FetchedAt < kAskEvery) return cache.Value;
  Result<ClaudeUsage> asked = RequestUsage(ctx, now);
  std::optional<ClaudeUsage> value;
  if (asked) {
    value = std::move(*asked);
    cache.LastGood = value;
  } else if (WindowOpen(cache.LastGood, now)) {
    value = cache.LastGood;
  }
  cache.FetchedAt = now;
  cache.Value = value;
  return value;
}

int64_t Percent(double utilization) {
  return static_cast<int64_t>(std::round(std::clamp(utilization, 0.0, 100.0)));
}

std::string ClockText(Time instant) {
  Zone zone;
  if (const std::string name = os::Getenv("TZ"); !name.empty()) {
    if (Result<Zone> local = Zone::Load(TrimPrefix(name, ":"))) zone = *local;
  }
  const auto local = zone.ToLocal(instant);
  const std::chrono::hh_mm_ss clock(local - std::chrono::floor<std::chrono::days>(local));
  const int64_t hour = clock.hours().count();
  return fmt::format("{}:{:02}{} {}", hour % 12 == 0 ? 12 : hour % 12, clock.minutes().count(),
                     hour < 12 ? "am" : "pm", zone.Abbreviation(instant));
}

json::Value EndpointBlock(const ClaudeUsage& usage, Time now) {
  const double utilization = std::clamp(*usage.FiveHour->Utilization, 0.0, 100.0);
  json::Object block = json::Object::Ordered({{"used", Percent(utilization)},
                                              {"percentage", 100 - Percent(utilization)},
                                              {"period", "5-hour"},
                                              {"limit_hit", utilization >= 100}});
  if (const Result<Time> resets = ParseRFC3339(usage.FiveHour->ResetsAt)) {
    block.Set("resets_in", HumanDuration(*resets - now));
    block.Set("resets_at", ClockText(*resets));
  }
  if (usage.SevenDay && usage.SevenDay->Utilization)
    block.Set("weekly_used", Percent(*usage.SevenDay->Utilization));
  return block;
}

}  // namespace

namespace usage {

void ResetClaudeUsageCache() {
  Cache& cache = UsageCache();
  const std::lock_guard lock(cache.Lock);
  cache.FetchedAt.reset();
  cache.Value.reset();
  cache.LastGood.reset();
}

}  // namespace usage

json::Value GetClaudeUsageLimits(const Context& ctx) {
  const Time now = ctx.Now();
  if (const std::optional<ClaudeUsage> usage = FetchUsage(ctx)) return EndpointBlock(*usage, now);
  return usage::LimitHitUsage(usage::DetectLimitHit(ClaudeTranscriptFiles(kTranscriptsLooked), now), now);
}

}  // namespace qv::sessions
