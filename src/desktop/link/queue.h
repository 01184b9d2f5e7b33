#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "desktop/frame/app.h"
#include "desktop/link/http.h"

// The tray's link to the dashboard's queue and interface language.
namespace qv::link {

struct QueueStatus {
  uint64_t Running = 0;
  bool Paused = false;
  bool operator==(const QueueStatus&) const = default;
};

// The answer of /api/queue: "active" a non-negative integer; "paused" true, or a whole number above 0.
Result<QueueStatus> ParseQueueAnswer(std::string_view body);

// The interface language of a /api/settings answer: one of the supported codes, else "" (automatic);
// nothing when the answer is no JSON, which leaves the language as it was.
std::optional<std::string> ParseUiLanguage(std::string_view body);

Result<QueueStatus> FetchQueueStatus(const Context& ctx, const LocalApiTarget& target);
Status PostQueuePause(const Context& ctx, const LocalApiTarget& target, bool pause);

// The two queue calls, bound to one dashboard.
struct QueueControl {
  std::function<Result<QueueStatus>(const Context& ctx)> FetchQueueStatus;
  std::function<Status(const Context& ctx, bool pause)> PostQueuePause;
};

QueueControl QueueControlFor(LocalApiTarget target);

// Resumes a queue that an updater left paused, named by its marker, and removes the marker once it did.
void ResumeUpdaterPause(const Context& ctx, const std::string& marker, const QueueControl& queue);

// Runs ResumeUpdaterPause on a thread of its own, which ends after the one attempt. An exception there is
// logged with its stack and fails the attempt like any other failure: the marker stays for the next boot.
void StartUpdaterResume(std::string marker, QueueControl queue);

// Where the refresh task puts what it read; any part may be empty.
struct TrayFeed {
  // The dashboard's interface language: one of the supported codes, or "" for the automatic choice.
  std::function<void(const std::string& language)> ApplyUiLanguage;
  // The queue, or nothing when the dashboard did not answer.
  std::function<void(std::optional<QueueStatus> status)> SetQueueStatus;
  std::function<void()> Refresh;
};

// Every 10 s, once start-up has stored its context: the dashboard's language and queue, for the tray.
void QueueRefreshTask(const Context& ctx, frame::App& app, const TrayFeed& tray = {});

}  // namespace qv::link
