/*
 * Turns the supervisor's status into what the user sees, and gathers the log lines that go with a
 * failure. PublishStatus sends each status to the page, then compares it with what shell.Tooltip
 * remembers, so that the tray and notifications change only on news. That memory is read and
 * written under its lock, which is released before the window or tray is called. For the logs,
 * MarkLogTailStart records the file sizes first, and CollectLogTail later takes only what was
 * written after them.
 */
#include "desktop/host/publication.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "desktop/frame/config.h"
#include "desktop/host/release_notice.h"
#include "desktop/splash/splash.h"
#include "desktop/startup/env.h"
#include "os/fs.h"

namespace qv::host {
namespace {

constexpr size_t kTailBytes = 65'536;
// Limits both the lines taken from one file and the lines returned in all.
constexpr size_t kLinesKept = 50;
constexpr size_t kLineLength = 400;
constexpr size_t kTooltipLength = 120;

// A file that cannot be looked at counts as empty, so a log that appears after the mark is read
// from its start.
int64_t SizeOf(const std::string& file) {
  const auto info = os::Stat(file);
  return info ? info->Size : 0;
}

// The order matters: CollectLogTail drops lines from the front, so files listed later outlast
// earlier ones. The database has two files under one kind, and both count as the failed service's
// when it fails.
std::vector<std::pair<supervisor::ChildKind, std::string>> TailFiles(const startup::ShellContext& shell) {
  std::vector<std::pair<supervisor::ChildKind, std::string>> files{
      {supervisor::ChildKind::kWorker, path::Join(shell.Paths.LogsDir, "worker.log")},
      {supervisor::ChildKind::kWeb, path::Join(shell.Paths.LogsDir, "web.log")}};
  if (shell.Paths.Pg) {
    files.emplace_back(supervisor::ChildKind::kDb, shell.Paths.Pg->SetupLogFile);
    files.emplace_back(supervisor::ChildKind::kDb, shell.Paths.Pg->LogFile);
  }
  return files;
}

void AddTail(const std::string& file, int64_t since, std::vector<std::string>& out) {
  size_t length = kTailBytes;
  // Marked at 1000 and now 1500 bytes long, the file gives its last 500. A file shorter than its
  // mark was cut or replaced, so the mark means nothing and the full tail is read.
  if (const int64_t size = SizeOf(file); size >= since) {
    length = std::min(length, static_cast<size_t>(size - since));
  }
  if (length == 0) return;
  const auto bytes = os::ReadTail(file, length);
  if (!bytes) return;
  const std::string name = utf8::Repair(path::Base(file));
  // The tail can begin in the middle of a character or a line. The views in `lines` point into
  // this string, which must outlive them.
  const std::string text = utf8::Repair(*bytes);
  std::vector<std::string_view> lines;
  for (std::string_view line : Split(text, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!IsBlank(line)) lines.push_back(line);
  }
  const size_t first = lines.size() > kLinesKept ? lines.size() - kLinesKept : 0;
  for (size_t i = first; i < lines.size(); ++i) {
    // Redaction comes before shortening: a cut could leave half a URL, in which credentials would
    // no longer be recognized.
    out.push_back(
        fmt::format("[{}] {}", name, startup::ShortenText(url::RedactUrlCredentials(lines[i]), kLineLength)));
  }
}

// The dashboard's page would go on showing what ran before the restart, and the services' own page is
// where the window follows the boot: the boot that ends the restart opens the dashboard again. The boot
// publishes its first steps under the same phase and without the reason; they show nothing new.
void ShowRestart(frame::App& app, startup::ShellContext& shell, const std::optional<std::string>& message) {
  std::string reason;
  {
    auto shown = shell.Tooltip.Lock();
    // With a restart already shown, a status without a message or with the same one changes
    // nothing; a different reason is shown anew.
    if (shown->Restart && (!message || *message == shown->RestartReason)) return;
    shown->Restart = true;
    shown->RestartReason = reason = message.value_or("a service failed");
  }
  app.Navigate(frame::BundleAddress(splash::kFirstPage));
  app.SetTrayTooltip(startup::ShortenText(
      fmt::format("Quorvantelisk \u2014 Restarting after a failure: {}", reason), kTooltipLength));
  ShowNotification(app, fmt::format("Restarting the services after a failure: {}. Tasks do not run until "
                                    "they answer again.",
                                    reason));
}

}  // namespace

std::string TooltipText(const std::vector<std::string>& degraded) {
  if (degraded.empty()) return "Quorvantelisk";
  return startup::ShortenText(fmt::format("Quorvantelisk \u2014 {}", Join(degraded, " \u00b7 ")),
                              kTooltipLength);
}

// The page gets every status, even one that the tray ignores below.
void PublishStatus(frame::App& app, startup::ShellContext& shell, const supervisor::ShellStatus& status) {
  app.Emit(supervisor::kStatusEvent, supervisor::ShellStatusToJson(status)).Ignore();
  if (status.State == supervisor::ServiceState::kStarting && status.Phase == "restarting") {
    ShowRestart(app, shell, status.Message);
    return;
  }
  if (status.State == supervisor::ServiceState::kCrashed) {
    // A restart that ended in a crash is no longer under way; the start page offers Retry. The notes come
    // back once the services run again.
    if (!shell.Tooltip.Lock()->Restart) return;
    // Restart stays set here, so the next running status replaces this text even if its notes are
    // the same as before.
    app.SetTrayTooltip(startup::ShortenText(fmt::format("Quorvantelisk \u2014 Stopped after a failure: {}",
                                                        status.Message.value_or("a service failed")),
                                            kTooltipLength));
    return;
  }
  if (status.State != supervisor::ServiceState::kRunning &&
      status.State != supervisor::ServiceState::kAttached)
    return;
  std::vector<std::string> fresh;
  {
    auto shown = shell.Tooltip.Lock();
    // Equal notes are old news, unless the tray still shows a restart or crash text that has to
    // go.
    if (!shown->Restart && shown->Notes == status.Degraded) return;
    for (const std::string& text : status.Degraded) {
      // Only new notes are announced: from {A} to {A, B} the tooltip names both and the
      // notification only B. Notes survive a restart, so one known before it is not announced
      // again. The assignment below also clears Restart and its reason.
      if (std::ranges::find(shown->Notes, text) == shown->Notes.end()) fresh.push_back(text);
    }
    *shown = {.Notes = status.Degraded};
  }
  app.SetTrayTooltip(TooltipText(status.Degraded));
  if (!fresh.empty()) ShowNotification(app, Join(fresh, "\n"));
}

LogSizes MarkLogTailStart(const startup::ShellContext& shell) {
  LogSizes sizes;
  for (const auto& [kind, file] : TailFiles(shell)) sizes.insert_or_assign(file, SizeOf(file));
  return sizes;
}

// Lines of the failed service come first and have first claim on the room. Without a failed kind,
// all lines land in `rest`.
std::vector<std::string> CollectLogTail(const startup::ShellContext& shell,
                                        std::optional<supervisor::ChildKind> failed, const LogSizes& since) {
  const auto keep_last = [](std::vector<std::string>& lines, size_t room) {
    if (lines.size() > room) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(room));
  };
  std::vector<std::string> first;
  std::vector<std::string> rest;
  for (const auto& [kind, file] : TailFiles(shell)) {
    const auto start = since.find(file);
    // A file without a mark is taken from its start, within the tail limit.
    AddTail(file, start == since.end() ? 0 : start->second, kind == failed ? first : rest);
  }
  keep_last(first, kLinesKept);
  // `first` holds at most 50 lines by now, so the subtraction cannot wrap. With 20 lines of the
  // failed service and 80 others, those 20 and the last 30 others are returned.
  keep_last(rest, kLinesKept - first.size());
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

}  // namespace qv::host
