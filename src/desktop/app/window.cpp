/*
 * Turns new-window requests, close requests and calls to bring the main window back into frame or
 * browser actions, keeping no state of its own and ignoring a frame call's failure so that the
 * next step still runs.
 */
#include "desktop/app/window.h"

#include <array>

#include "base/text.h"
#include "base/url.h"
#include "desktop/app/config.h"
#include "desktop/host/signin.h"
#include "desktop/link/http.h"
#include "desktop/startup/context.h"
#include "os/system.h"

namespace qv::app {
namespace {

constexpr std::array<std::string_view, 3> kLocalHosts = {"127.0.0.1", "localhost", "::1"};

bool IsOutside(std::string_view address) {
  const auto parsed = url::Parse(address);
  if (!parsed || (parsed->Scheme != "http" && parsed->Scheme != "https")) return false;
  const std::string host = ToLower(parsed->Hostname());
  if (host.empty()) return false;
  for (const std::string_view local : kLocalHosts) {
    if (host == local) return false;
  }
  return true;
}

void OpenDashboardInBrowser(frame::App& app) {
  const auto state = app.State<startup::ContextState>();
  const auto shell = state ? state->Get() : nullptr;
  // The probe blocks the caller, with a limit of two seconds; without a context or an answer
  // nothing opens.
  if (!shell || !link::ProbeHttpBlocking(shell->WebPort, "/api/version", std::chrono::seconds(2))) return;
  host::DashboardLoginUrl(app, *shell);
}

}  // namespace

frame::NewWindowAnswer AnswerNewWindow(frame::App& app, std::string_view address) {
  if (!IsOutside(address)) return frame::NewWindowAnswer::kDefault;
  // The browser's failure to start changes nothing: the window stays refused.
  app.OpenAddress(address).Ignore();
  return frame::NewWindowAnswer::kDeny;
}

void HandleWindowEvent(frame::WindowEvent& event) {
  if (event.Type != frame::WindowEvent::Kind::kCloseRequested || !event.Target ||
      event.Target->Label() != kMainWindow) {
    return;
  }
  // Set before hiding, so the window stays open even when Hide fails.
  event.PreventClose = true;
  event.Target->Hide().Ignore();
}

void ShowMainWindow(frame::App& app) {
  if (os::kWindows) {
    OpenDashboardInBrowser(app);
    return;
  }
  const auto window = app.GetWindow(kMainWindow);
  if (!window) return;
  window->Show().Ignore();
  window->Unminimize().Ignore();
  window->Focus().Ignore();
}

}  // namespace qv::app
