#include "platform/update/update.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/text.h"
#include "platform/config/config.h"
#include "platform/db/outage_watch.h"
#include "platform/endpoints.h"
#include "platform/settings/store.h"

namespace qv::update {
namespace {

constexpr std::string_view kCacheKey = "update_cache";
constexpr std::string_view kNotifiedKey = "update_notified_build";
constexpr std::string_view kInstalledKey = "installed_version";
constexpr std::string_view kSource = "manifest";

constexpr Duration kRetryAfterFailure = 30min;
// Keeps the interval, and a deadline computed from it, inside the range of Duration.
constexpr int64_t kMaxIntervalHours = 100 * 365 * 24;

struct CacheEntry {
  std::optional<Release> Latest;
  Time CheckedAt{};
  std::string Error;
  std::string Source;
  std::string Repo;  // The manifest's address.
  std::string Arch;

  static void Fields(auto& self, auto&& field) {
    field("latest", self.Latest);
    field("checked_at", self.CheckedAt);
    field("error", self.Error, json::kOmitEmpty);
    field("source", self.Source, json::kOmitEmpty);
    field("repo", self.Repo);
    field("arch", self.Arch);
  }
};

// The settings that the database did not take.
Guarded<json::Object>& Unsaved() {
  static Guarded<json::Object> unsaved;
  return unsaved;
}

json::Value UnsavedSetting(std::string_view key) { return (*Unsaved().Lock())[key]; }

qv::Status WriteSetting(const Context& ctx, db::Pool* pool, std::string_view key, const json::Value& value) {
  const qv::Status stored = pool != nullptr ? settings::Set(ctx, pool, key, value) : settings::kErrNoDatabase;
  if (stored) {
    Unsaved().Lock()->Erase(key);
  } else {
    Unsaved().Lock()->Set(key, value);
  }
  return stored;
}

// An entry made for another manifest or architecture counts as none.
std::optional<CacheEntry> ReadCache(const Context& ctx, db::Pool* pool, const version::Info& running) {
  const json::Value stored = settings::Get(ctx, pool, kCacheKey, json::Value());
  auto entry = json::Convert<CacheEntry>(stored);
  if (stored.IsNull() || !entry) entry = json::Convert<CacheEntry>(UnsavedSetting(kCacheKey));
  if (!entry || entry->Source != kSource || entry->Repo != ManifestURL() || entry->Arch != running.Arch) {
    return std::nullopt;
  }
  return std::move(*entry);
}

bool IsDue(const Context& ctx, db::Pool* pool, const std::optional<CacheEntry>& entry) {
  if (!entry) return true;
  const Duration period = entry->Error.empty() ? Interval(ctx, pool) : kRetryAfterFailure;
  return entry->CheckedAt <= ctx.Now() - period;
}

CacheEntry Refresh(const Context& ctx, db::Pool* pool, const version::Info& running,
                   const std::optional<CacheEntry>& previous) {
  CacheEntry entry{.Latest = previous ? previous->Latest : std::nullopt,
                   .CheckedAt = ctx.Now(),
                   .Source = std::string(kSource),
                   .Repo = ManifestURL(),
                   .Arch = running.Arch};
  if (auto release = FetchRelease(ctx, entry.Repo, Platform(running.OS, running.Arch))) {
    entry.Latest = std::move(*release);
  } else {
    entry.Error = release.error().Message();
  }
  WriteSetting(ctx, pool, kCacheKey, entry).Ignore();
  return entry;
}

std::string ReinstallCommand(std::string_view os) {
  const std::string site = TrimRight(Or(config::Get("HALVERNSTEAD_URL"), endpoints::kSite), "/");
  return os == "windows" ? fmt::format("irm {}/install.ps1 | iex", site)
                         : fmt::format("curl -fsSL {}/install.sh | bash", site);
}

Status Render(const Context& ctx, db::Pool* pool, const version::Info& running,
              const std::optional<CacheEntry>& entry) {
  Status status{
      .Current = running,
      .Comparable = running.Build > 0,
      .Enabled = Enabled(ctx, pool),
      .DismissedBuild = settings::GetInt(ctx, pool, "update_dismissed_build", 0),
      .ManifestURL = ManifestURL(),
      .Source = std::string(kSource),
      .Install = InstallCommands{ReinstallCommand("linux"), ReinstallCommand("windows")},
  };
  if (!status.Comparable) {
    status.Note =
        "This worker is not a published build (build unknown), so no comparison is made — the newest "
        "published release is shown for reference.";
  }
  if (!entry) return status;
  status.Latest = entry->Latest;
  status.CheckedAt = entry->CheckedAt;
  status.Error = entry->Error;
  status.Stale = entry->Latest && !entry->Error.empty();
  status.Available = entry->Latest && status.Comparable && running.Build < entry->Latest->Build;
  if (status.Available) status.UpdateCommand = ReinstallCommand(running.OS);
  return status;
}

}  // namespace

Duration Interval(const Context& ctx, db::Pool* pool) {
  const int64_t hours = settings::GetInt(ctx, pool, "update_check_interval_hours", 6);
  return std::clamp<int64_t>(hours, 1, kMaxIntervalHours) * 1h;
}

bool Enabled(const Context& ctx, db::Pool* pool) {
  return settings::GetBool(ctx, pool, "update_notify_enabled", true);
}

// Neither Get nor Check needs the database: what it does not take or give is kept in the process, and a
// setting that it cannot read takes its default.
Status Get(const Context& ctx, db::Pool* pool, const version::Info& running) {
  const db::BestEffort without_database;
  auto entry = ReadCache(ctx, pool, running);
  if (IsDue(ctx, pool, entry) && Enabled(ctx, pool)) entry = Refresh(ctx, pool, running, entry);
  return Render(ctx, pool, running, entry);
}

Status Check(const Context& ctx, db::Pool* pool, const version::Info& running) {
  const db::BestEffort without_database;
  return Render(ctx, pool, running, Refresh(ctx, pool, running, ReadCache(ctx, pool, running)));
}

int64_t NotifyTarget(const Context& ctx, db::Pool* pool, const Status& status) {
  if (!status.Available || !status.Latest) return 0;
  const int64_t notified = settings::GetInt(ctx, pool, kNotifiedKey, UnsavedSetting(kNotifiedKey).Int());
  return notified < status.Latest->Build ? status.Latest->Build : 0;
}

qv::Status MarkNotified(const Context& ctx, db::Pool* pool, int64_t build) {
  return WriteSetting(ctx, pool, kNotifiedKey, build);
}

InstalledVersion StampInstalled(const Context& ctx, db::Pool* pool, const version::Info& running) {
  const std::string current = Or(running.CITag, running.Semver);
  if (current.empty()) return {};
  const std::string previous = settings::Get(ctx, pool, kInstalledKey, json::Value()).String();
  if (previous == current) return {.Previous = previous};
  settings::Set(ctx, pool, kInstalledKey, current).Ignore();
  return {.Previous = previous, .Changed = !previous.empty()};
}

}  // namespace qv::update
