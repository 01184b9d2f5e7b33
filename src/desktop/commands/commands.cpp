/*
 * Answers the commands that pages send to the shell and builds the permissions and grants that
 * decide which page may send them. The frame checks a call against the grants, then hands it to
 * the dispatcher, which finds the body by name. A command therefore has to stand both in
 * kCommandNames, which yields its permissions, and in the dispatcher's routes. The bodies here
 * keep no state and look up what they need from the application on each call.
 */
#include "desktop/commands/commands.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "desktop/frame/app.h"
#include "desktop/frame/config.h"
#include "desktop/frame/log.h"
#include "desktop/host/commands.h"
#include "desktop/startup/context.h"
#include "desktop/startup/installed.h"
#include "desktop/startup/paths.h"
#include "desktop/supervisor/status.h"
#include "desktop/tray/tray.h"
#include "os/fs.h"

namespace qv::commands {
namespace {

constexpr std::string_view kAppCommands = "allow-app-commands";

// Used for permission Ids only: "retry_boot" gives "allow-retry-boot", while the Allow and Deny
// lists keep the underscores that callers send.
std::string Hyphenated(std::string_view name) { return ReplaceAll(name, "_", "-"); }

void ShellStatus(const frame::Invocation& call) {
  call.ResolveJson(supervisor::ShellStatusToJson(host::ShellStatusNow(call.Application())));
}

void RetryBoot(const frame::Invocation& call) {
  // Read before the retry, which may set the flag itself. Only a change from false to true during
  // this call leaves it unanswered; with a restart already requested, the page still gets null.
  const bool restarting = call.Application().RestartRequested();
  host::RetryBoot(call.Application());
  // A restart after a failed start leaves the call unanswered: the page goes with the process.
  if (restarting || !call.Application().RestartRequested()) call.Resolve(json::Value());
}

void OpenLogs(const frame::Invocation& call) {
  frame::App& app = call.Application();
  const auto state = app.State<startup::ContextState>();
  const auto shell = state ? state->Get() : nullptr;
  // Before start-up has produced a context, the folder is worked out from the state root, so the
  // logs can be reached after an early failure too.
  const std::string logs = shell ? shell->Paths.LogsDir : path::Join(startup::StateRoot(), "logs");
  // The page shows the answer, so that a user whose system opens nothing still learns where the logs are.
  std::string problem;
  // Opening is tried only once the folder exists, so at most one problem is reported.
  if (Status made = os::MkdirAll(logs); !made) {
    problem = fmt::format("Cannot make the logs folder {}: {}", logs, made.error().Message());
  } else if (Status opened = app.OpenAddress(logs); !opened) {
    problem = fmt::format("Cannot open the logs folder {}: {}", logs, opened.error().Message());
  }
  if (!problem.empty()) {
    frame::Warn(frame::Target("commands"), "[Shell] " + problem);
    call.Reject(problem);
    return;
  }
  call.Resolve(json::Value());
}

void AppVersion(const frame::Invocation& call) {
  call.Resolve(json::Value(std::string(startup::kShellVersion)));
}

void UiLanguageChanged(const frame::Invocation& call) {
  // A missing argument rejects the call before the tray is touched. The code itself is not checked
  // here.
  const Result<std::string> language = call.Text("language");
  if (!language) {
    call.Reject(language.error().Message());
    return;
  }
  tray::ApplyUiLanguage(call.Application(), *language);
  call.Resolve(json::Value());
}

}  // namespace

std::vector<frame::Permission> Permissions() {
  std::vector<frame::Permission> permissions;
  frame::Permission all{.Id = std::string(kAppCommands)};
  for (const std::string_view name : kCommandNames) {
    all.Allow.emplace_back(name);
    permissions.push_back({.Id = "allow-" + Hyphenated(name), .Allow = {std::string(name)}});
    permissions.push_back({.Id = "deny-" + Hyphenated(name), .Deny = {std::string(name)}});
  }
  // The group goes in front once the loop has filled it. With 11 commands the list has 1 + 2 * 11
  // = 23 entries, and the command at index i has its pair at 1 + 2i and 2 + 2i.
  permissions.insert(permissions.begin(), std::move(all));
  return permissions;
}

std::vector<frame::Grant> Grants() {
  // The bundle's pages match both grants and so get events from the first and the frame's services
  // from the second. Pages on port 3200 match the first alone.
  return {
      {.Name = "dashboard",
       .Windows = {"main"},
       .Pages = {std::string(frame::kBundlePattern), "http://127.0.0.1:3200/*", "http://localhost:3200/*"},
       .Permissions = {std::string(kAppCommands), std::string(frame::kEventPermission)}},
      {.Name = "local",
       .Windows = {"main"},
       .Pages = {std::string(frame::kBundlePattern)},
       .Permissions = {std::string(kAppCommands), std::string(frame::kCorePermission),
                       std::string(frame::kDialogPermission), std::string(frame::kExitPermission),
                       std::string(frame::kRestartPermission), std::string(frame::kShellOpenPermission)}},
  };
}

frame::Dispatcher MakeDispatcher(DictationCommands dictation) {
  using Body = DictationCommands::Body;
  const std::vector<std::pair<std::string_view, Body>> routes = {
      {"shell_status", ShellStatus},
      {"retry_boot", RetryBoot},
      {"open_logs", OpenLogs},
      {"app_version", AppVersion},
      {"dictation_start", std::move(dictation.Start)},
      {"dictation_stop", std::move(dictation.Stop)},
      {"dictation_status", std::move(dictation.Status)},
      {"dictation_select_model", std::move(dictation.SelectModel)},
      {"dictation_select_language", std::move(dictation.SelectLanguage)},
      {"dictation_download_model", std::move(dictation.DownloadModel)},
      {"ui_language_changed", UiLanguageChanged},
  };
  // The routes are copied into the closure and outlive this call; their names are views of string
  // literals, which stay valid.
  return [routes](const frame::Invocation& call) {
    for (const auto& [name, body] : routes) {
      if (name != call.Command()) continue;
      // False makes a known command without a body look the same to the frame as an unknown name.
      if (!body) return false;
      body(call);
      return true;
    }
    return false;
  };
}

}  // namespace qv::commands
