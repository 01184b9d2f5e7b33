#include "desktop/host/signin.h"

#include <atomic>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/time.h"
#include "desktop/frame/log.h"
#include "desktop/link/queue.h"
#include "desktop/process/identity.h"

namespace qv::host {

std::string SignInTicket(std::string_view token, uint64_t seconds) {
  // HMAC itself hashes a key longer than a block, as RFC 2104 has it.
  return fmt::format("{}.{}", seconds,
                     crypto::HmacSha256Hex(token, fmt::format("{} {}", kTicketLabel, seconds)));
}

std::string SignInUrl(uint16_t port, const std::optional<std::string>& token, uint64_t seconds) {
  if (!token || token->empty()) return fmt::format("http://127.0.0.1:{}/", port);
  return fmt::format("http://127.0.0.1:{}/api/auth/desktop?ticket={}&next=%2F", port,
                     SignInTicket(*token, seconds));
}

void DashboardLoginUrl(frame::App& app, startup::ShellContext& shell) {
  const uint16_t port = shell.WebPort;
  // The ticket, the window and its commands are for the dashboard of the shell's own user alone.
  if (!process::NoOtherUserOn(port)) {
    frame::Warn(
        frame::kTarget,
        fmt::format("[Shell] Not opening the dashboard: port {} is held by a program of another user", port));
    return;
  }
  static std::atomic<bool> granted{false};
  if (port != 3200 && !granted.exchange(true)) {
    const Status added = app.AddGrant(
        {.Name = "dashboard-port",
         .Windows = {"main"},
         .Pages = {fmt::format("http://127.0.0.1:{}/*", port), fmt::format("http://localhost:{}/*", port)},
         .Permissions = {std::string(frame::kEventPermission), "allow-app-commands"}});
    if (!added)
      frame::Warn(frame::kTarget,
                  fmt::format("[Shell] Cannot grant the dashboard's port: {}", added.error().Message()));
  }
  const int64_t now = UnixSeconds(Clock::System().Now());
  const std::optional<std::string> token = *shell.ApiToken.Lock();
  app.Navigate(SignInUrl(port, token, now > 0 ? static_cast<uint64_t>(now) : 0));

  // With its own services the shell resumes a queue that an updater paused.
  if (shell.OwnsServices.Copy() == std::optional<bool>(true)) {
    link::StartUpdaterResume(path::Join(shell.Paths.RunDir, "paused_by_updater"),
                             link::QueueControlFor({.Port = port, .Token = *shell.ApiToken.Lock()}));
  }
}

}  // namespace qv::host
