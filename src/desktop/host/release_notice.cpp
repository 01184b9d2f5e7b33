#include "desktop/host/release_notice.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "desktop/frame/log.h"
#include "desktop/link/http.h"
#include "desktop/process/identity.h"
#include "desktop/supervisor/children.h"
#include "desktop/tray/text.h"
#include "desktop/tray/tray.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/endpoints.h"

namespace qv::host {
namespace {

constexpr auto kFirstCheck = std::chrono::seconds(120);
constexpr auto kInterval = std::chrono::seconds(3600);
constexpr auto kStatusTimeout = std::chrono::seconds(20);

std::string Target() { return frame::Target("release_notice"); }

uint64_t AnnouncedBuild(const std::string& marker) {
  const std::string content = os::ReadFile(marker).value_or("");
  std::string_view text = Trim(content);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  return ParseUint(text).value_or(0);
}

std::string InstallCommand(const json::Value& status) {
  const std::string_view platform = os::kWindows ? "windows" : "unix";
  if (const auto command = status["install"][platform].AsString(); command && !IsBlank(*command))
    return *command;
  return os::kWindows ? fmt::format("irm {}/install.ps1 | iex", endpoints::kSite)
                      : fmt::format("curl -fsSL {}/install.sh | bash", endpoints::kSite);
}

}  // namespace

void ShowNotification(frame::App& app, std::string body) {
  app.Notify({.Title = "Quorvantelisk", .Body = std::move(body)});
}

void CheckReleaseOnce(const Context& ctx, frame::App& app, const startup::ShellContext& shell) {
  // The token goes to a worker of the shell's own user alone.
  if (!process::NoOtherUserOn(shell.WorkerPort)) return;
  link::Headers headers;
  if (const auto token = *shell.ApiToken.Lock()) headers.emplace_back("X-Internal-Token", *token);
  const auto answer = link::SendHttpRequest(ctx, kStatusTimeout, shell.WorkerPort, "GET",
                                            "/internal/update/status", headers, std::nullopt);
  if (!answer || answer->Status < 200 || answer->Status > 299) return;
  const auto status = json::Parse(answer->Body);
  if (!status || !status->IsObject()) return;
  const std::string marker = path::Join(shell.Paths.RunDir, "release_notified");
  const uint64_t announced = AnnouncedBuild(marker);
  if ((*status)["enabled"].AsBool() == false || (*status)["available"].AsBool() != true) return;
  const auto build = (*status)["latest"]["build"].AsInt();
  if (!(*status)["latest"].IsObject() || !build || *build <= 0 || static_cast<uint64_t>(*build) <= announced)
    return;
  if (const auto dismissed = (*status)["dismissed_build"].AsInt();
      dismissed && *dismissed >= 0 && *dismissed >= *build) {
    return;
  }
  const auto tag = (*status)["latest"]["ci_tag"].AsString();
  const std::string label =
      tag && !tag->empty() ? fmt::format("build {} ({})", *build, *tag) : fmt::format("build {}", *build);
  frame::Info(Target(),
              fmt::format("[Release] Build {} is available; announcing the install command", *build));
  // A notification that cannot be shown is no reason to announce the build again: the marker follows anyway.
  supervisor::ContainJobOf("Release", "release_notice", "Showing the notification", [&] {
    const std::string line =
        ReplaceAll(tray::TrayText(tray::CurrentUiLanguage(app), tray::kRowUpdateNotice), "{v}", label);
    ShowNotification(app, fmt::format("{}\n{}", line, InstallCommand(*status)));
  });
  os::MkdirAll(shell.Paths.RunDir).Ignore();
  if (Status written = os::WriteFile(marker, std::to_string(*build)); !written) {
    frame::Warn(Target(),
                fmt::format("[Release] Cannot record the announced build: {}", written.error().Message()));
  }
}

void CheckReleaseNotice(const Context& ctx, frame::App& app) {
  if (!Sleep(ctx, kFirstCheck)) return;
  for (;;) {
    const auto state = app.State<startup::ContextState>();
    // Anything else that throws in a check (the notification has a guard of its own) is logged, and the next
    // check comes an hour later.
    if (const auto shell = state ? state->Get() : nullptr) {
      supervisor::ContainJobOf("Release", "release_notice", "The release check",
                               [&] { CheckReleaseOnce(ctx, app, *shell); });
    }
    if (!Sleep(ctx, kInterval)) return;
  }
}

}  // namespace qv::host
