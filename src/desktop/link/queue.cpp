/*
 * Reads the dashboard's queue and interface language for the tray and resumes a queue that an
 * updater left paused. The requests go through LocalApiRequest, and the two parsers turn the
 * answers into values or a failure. QueueRefreshTask loops on its caller's thread until its
 * context is cancelled and hands what it read to the TrayFeed callbacks. The resume is separate:
 * one attempt on a detached thread, with the marker file as its only memory.
 */
#include "desktop/link/queue.h"

#include <array>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "desktop/frame/log.h"
#include "desktop/supervisor/children.h"
#include "os/fs.h"

namespace qv::link {
namespace {

constexpr auto kRefreshInterval = std::chrono::seconds(10);
// Codes are compared exactly, letter case included, so "pt-br" is not taken for "pt-BR".
constexpr std::array<std::string_view, 9> kLanguages = {"en", "es", "pt-BR", "ru",   "de",
                                                        "ja", "ko", "zh-CN", "ar-AE"};

void WarnResumeFailed(std::string_view reason) {
  frame::Warn(frame::kTarget,
              fmt::format("[Shell] Could not resume the queue a former updater paused: {}", reason));
}

}  // namespace

Result<QueueStatus> ParseQueueAnswer(std::string_view body) {
  const auto value = json::Parse(body);
  // Text that is no JSON, a value that is no object and an "active" that is no integer all end as
  // nullopt and share one error. Past that check the value is known to be an object, which the
  // lookup of "paused" relies on.
  const auto active = value && value->IsObject() ? (*value)["active"].AsInt() : std::nullopt;
  if (!active || *active < 0) return Errorf("unreadable /api/queue answer");
  const json::Value& paused = (*value)["paused"];
  bool is_paused = paused.AsBool().value_or(false);
  // A number counts as paused when it is whole and above 0: 1 does, while 0, -1 and 1.5 do not. A
  // missing "paused" means false.
  if (paused.IsNumber()) {
    const double number = paused.Double();
    is_paused = number > 0 && std::floor(number) == number;
  }
  return QueueStatus{.Running = static_cast<uint64_t>(*active), .Paused = is_paused};
}

std::optional<std::string> ParseUiLanguage(std::string_view body) {
  const auto value = json::Parse(body);
  if (!value) return std::nullopt;
  const auto language = value->IsObject() ? (*value)["ui_language"].AsString() : std::nullopt;
  if (!language) return std::string();
  // The setting may hold its code in quotes of its own, so "\"de\"" is trimmed to "de" before the
  // comparison.
  const std::string code(Trim(*language, "\""));
  for (const std::string_view supported : kLanguages) {
    if (code == supported) return code;
  }
  return std::string();
}

Result<QueueStatus> FetchQueueStatus(const Context& ctx, const LocalApiTarget& target) {
  const std::string body =
      TRY(LocalApiRequest(ctx, target.Port, "GET", "/api/queue", target.Token, std::nullopt));
  return ParseQueueAnswer(body);
}

Status PostQueuePause(const Context& ctx, const LocalApiTarget& target, bool pause) {
  TRY(LocalApiRequest(ctx, target.Port, "POST", "/api/queue/pause", target.Token,
                      pause ? R"({"action":"pause"})" : R"({"action":"resume"})"));
  return {};
}

QueueControl QueueControlFor(LocalApiTarget target) {
  // Both functions hold a copy of the target, so the control can outlive the caller's, as it must
  // on the detached thread of StartUpdaterResume.
  return {.FetchQueueStatus = [target](const Context& ctx) { return FetchQueueStatus(ctx, target); },
          .PostQueuePause = [target](const Context& ctx,
                                     bool pause) { return PostQueuePause(ctx, target, pause); }};
}

void ResumeUpdaterPause(const Context& ctx, const std::string& marker, const QueueControl& queue) {
  if (!os::Stat(marker)) return;
  if (Status resumed = queue.PostQueuePause(ctx, false); !resumed) {
    WarnResumeFailed(resumed.error().Message());
    return;
  }
  // Removed only after the dashboard accepted the resume, so a failed attempt can be repeated. If
  // the removal itself fails, the next call merely resumes again.
  os::Remove(marker).Ignore();
  frame::Info(frame::Target("queue"), "[Queue] Resumed the queue the updater had paused");
}

void StartUpdaterResume(std::string marker, QueueControl queue) {
  // The thread is detached and owns its marker path and queue control, since the caller may return
  // first.
  std::thread([marker = std::move(marker), queue = std::move(queue)] {
    if (const std::optional<std::string> failure =
            supervisor::ContainJobOf("Queue", "queue", "Resuming the queue the updater had paused",
                                     [&] { ResumeUpdaterPause(Context::Background(), marker, queue); })) {
      // Reached for an exception alone; a refusal has been logged inside ResumeUpdaterPause, so
      // neither is reported twice.
      WarnResumeFailed(*failure);
    }
  }).detach();
}

namespace {

// The language and the queue are read each in a guard of its own: a language step that throws leaves the
// language as it was and the queue is still shown, and a queue read that throws shows as a failed one.
void RefreshOnce(const Context& ctx, const LocalApiTarget& target, const TrayFeed& tray) {
  supervisor::ContainJobOf("Queue", "queue", "Reading the dashboard's language", [&] {
    if (const auto settings =
            LocalApiRequest(ctx, target.Port, "GET", "/api/settings", target.Token, std::nullopt)) {
      // An answer that is no JSON leaves the language as it was.
      if (const auto language = ParseUiLanguage(*settings); language && tray.ApplyUiLanguage) {
        tray.ApplyUiLanguage(*language);
      }
    }
  });
  // Stays empty when the read fails or throws, so the tray is told that there is no answer instead
  // of keeping an old count.
  std::optional<QueueStatus> queue;
  supervisor::ContainJobOf("Queue", "queue", "Reading the queue", [&] {
    if (Result<QueueStatus> read = FetchQueueStatus(ctx, target)) queue = *read;
  });
  // These two calls stand outside the inner guards: if one throws, the rest of the cycle is
  // skipped and the guard in QueueRefreshTask logs it.
  if (tray.SetQueueStatus) tray.SetQueueStatus(queue);
  if (tray.Refresh) tray.Refresh();
}

}  // namespace

void QueueRefreshTask(const Context& ctx, frame::App& app, const TrayFeed& tray) {
  do {
    const auto target = GetLocalApiTarget(app);
    // In a do-while loop, continue goes to the condition, so the task still sleeps 10 s before it
    // looks for a context again.
    if (!target) continue;
    // A cycle that throws is logged and the next one comes as usual.
    supervisor::ContainJobOf("Queue", "queue", "Refreshing the tray",
                             [&] { RefreshOnce(ctx, *target, tray); });
  } while (Sleep(ctx, kRefreshInterval));
}

}  // namespace qv::link
