#include <algorithm>
#include <utility>

#include "base/regex.h"
#include "base/text.h"
#include "base/time.h"
#include "base/zone.h"
#include "os/env.h"
#include "os/file.h"
#include "os/fs.h"
#include "sessions/usage/limits.h"

namespace qv::sessions {
namespace usage {
namespace {

constexpr int64_t kTailBytes = 262'144;
constexpr size_t kFilesLooked = 12;
constexpr Duration kNoticeLife = 24h;
constexpr Duration kWithoutReset = 5h;

struct NoticeRecord {
  std::string Type;
  std::optional<bool> IsApiErrorMessage;
  std::string Timestamp;
  std::optional<json::Value> Message;
  std::string Source;
  std::string CreatedAt;
  std::optional<json::Value> Content;

  static void Fields(auto& self, auto&& field) {
    field("type", self.Type);
    field("isApiErrorMessage", self.IsApiErrorMessage);
    field("timestamp", self.Timestamp);
    field("message", self.Message);
    field("source", self.Source);
    field("created_at", self.CreatedAt);
    field("content", self.Content);
  }
};

struct Notice {
  std::string Text;
  std::optional<Time> At;
};

std::string Flatten(const json::Value& content) {
  if (content.IsString()) return content.String();
  std::string text;
  for (const json::Value& part : content.Items()) {
    if (!part.IsObject()) return {};
    if (const std::string& piece = part["text"].String(); !piece.empty()) text += piece + "\n";
  }
  return text;
}

std::optional<Notice> NoticeOf(std::string_view line) {
  if (!line.starts_with('{')) return std::nullopt;
  const Result<NoticeRecord> record = json::Decode<NoticeRecord>(line);
  if (!record) return std::nullopt;
  json::Value content;
  std::string time;
  if (record->IsApiErrorMessage.value_or(false) && record->Message) {
    content = (*record->Message)["content"];
    time = record->Timestamp;
  } else if (record->Type == "ERROR_MESSAGE" && record->Source == "SYSTEM") {
    content = record->Content.value_or(json::Value());
    time = record->CreatedAt;
  } else {
    return std::nullopt;
  }
  Notice notice{.Text = Flatten(content)};
  if (notice.Text.empty()) return std::nullopt;
  if (Result<Time> at = ParseRFC3339(time); !time.empty() && at) notice.At = *at;
  return notice;
}

bool LiveLimitHit(const LimitHit& hit, Time now) {
  if (hit.SeenAt == Time{} || now - hit.SeenAt > kNoticeLife) return false;
  if (hit.ResetsAt) return now < *hit.ResetsAt;
  return now - hit.SeenAt < kWithoutReset;
}

std::optional<LimitHit> ScanFile(const std::string& path, Time now) {
  static const Regex kLimit(
      "(?i)you(?:'ve|’ve| have) (?:hit|reached) your (?:[a-z0-9 -]{0,20} )?limit|(?:[a-z0-9]{1,8}[- ])?"
      "(?:usage|rate|session|weekly|daily|hour|token) limit reached|(?:usage|rate) limit exceeded for");
  static const Regex kReset(
      R"((?i)reset(?:s|ting)?(?:\s+at)?\s+((?:1[0-2]|0?[1-9])(?::[0-5][0-9])?\s*[ap]\.?m\.?|(?:[01]?[0-9]|2[0-3]):[0-5][0-9])(?:\s*\(([A-Za-z0-9_+\-/ ]{1,40})\))?)");
  Result<os::File> file = os::File::Open(path);
  if (!file) return std::nullopt;
  const Result<os::FileInfo> info = file->Stat();
  if (!info || info->IsDir() || info->Size == 0) return std::nullopt;
  const int64_t start = std::max<int64_t>(info->Size - kTailBytes, 0);
  const Result<std::string> data = file->ReadAt(start, static_cast<size_t>(info->Size - start));
  if (!data) return std::nullopt;
  std::vector<std::string_view> lines = Split(*data, "\n");
  if (start > 0 && !lines.empty()) lines.erase(lines.begin());

  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const std::optional<Notice> notice = NoticeOf(Trim(*line));
    if (!notice || !kLimit.Find(notice->Text)) continue;
    LimitHit hit{.SeenAt = notice->At.value_or(info->ModTime)};
    if (const auto reset = kReset.Find(notice->Text)) {
      const std::string text(Trim((*reset)[1]));
      const std::string zone(Trim((*reset)[2]));
      hit.ResetsAt = ParseResetInstant(text, zone, hit.SeenAt);
      hit.ResetsLabel = zone.empty() ? text : text + " (" + zone + ")";
    }
    if (!LiveLimitHit(hit, now)) return std::nullopt;
    return hit;
  }
  return std::nullopt;
}

Zone LocalZone() {
  if (const std::string name = os::Getenv("TZ"); !name.empty()) {
    if (Result<Zone> zone = Zone::Load(TrimPrefix(name, ":")); zone) return *zone;
  }
  return Zone();
}

}  // namespace

std::optional<Time> ParseResetInstant(std::string_view text, std::string_view zone_name, Time seen) {
  Zone zone = LocalZone();
  if (!zone_name.empty()) {
    if (Result<Zone> named = Zone::Load(zone_name)) zone = *named;
  }
  std::string normal = ToLower(ReplaceAll(ReplaceAll(Trim(text), ".", ""), " ", ""));
  static const Regex kTwelve(R"(^(1[0-2]|0?[1-9])(?::([0-5][0-9]))?(am|pm)$)");
  static const Regex kTwentyFour(R"(^([01]?[0-9]|2[0-3]):([0-5][0-9])$)");
  int hour = 0;
  int minute = 0;
  if (const auto twelve = kTwelve.Find(normal)) {
    hour = static_cast<int>(*ParseInt((*twelve)[1])) % 12 + ((*twelve)[3] == "pm" ? 12 : 0);
    minute = twelve->Has(2) ? static_cast<int>(*ParseInt((*twelve)[2])) : 0;
  } else if (const auto day = kTwentyFour.Find(normal)) {
    hour = static_cast<int>(*ParseInt((*day)[1]));
    minute = static_cast<int>(*ParseInt((*day)[2]));
  } else {
    return std::nullopt;
  }
  const Zone::Local local = zone.ToLocal(seen);
  const auto midnight = std::chrono::floor<std::chrono::days>(local);
  const Time candidate = zone.FromLocal(midnight + std::chrono::hours(hour) + std::chrono::minutes(minute));
  return candidate > seen ? candidate : candidate + 24h;
}

std::optional<LimitHit> DetectLimitHit(const std::vector<std::string>& paths, Time now) {
  std::optional<LimitHit> newest;
  for (size_t i = 0; i < std::min(paths.size(), kFilesLooked); ++i) {
    std::optional<LimitHit> hit = ScanFile(paths[i], now);
    if (hit && (!newest || hit->SeenAt > newest->SeenAt)) newest = std::move(hit);
  }
  return newest;
}

json::Value LimitHitUsage(const std::optional<LimitHit>& hit, Time now) {
  if (!hit) return {};
  json::Object block =
      json::Object::Ordered({{"used", 100}, {"percentage", 0}, {"period", "session"}, {"limit_hit", true}});
  if (hit->ResetsAt) block.Set("resets_in", HumanDuration(*hit->ResetsAt - now));
  if (!hit->ResetsLabel.empty()) block.Set("resets_at", hit->ResetsLabel);
  return block;
}

}  // namespace usage

std::string HumanDuration(Duration span) {
  const int64_t minutes = std::max<int64_t>(std::chrono::floor<std::chrono::minutes>(span).count(), 0);
  return fmt::format("{}h {:02}m", minutes / 60, minutes % 60);
}

}  // namespace qv::sessions
