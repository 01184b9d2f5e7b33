#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/frame/app.h"
#include "desktop/startup/context.h"

// Opening the dashboard in the window already signed in, by a one-time ticket that proves knowledge of
// INTERNAL_API_TOKEN without sending it.
namespace qv::host {

// Binds the ticket's MAC to this use; the dashboard knows it too.
inline constexpr std::string_view kTicketLabel = "quorvantelisk-desktop-signin-v1";

// "<seconds>.<hex HMAC-SHA256 of '<label> <seconds>' keyed by the token>".
std::string SignInTicket(std::string_view token, uint64_t seconds);

// The dashboard's sign-in address with a ticket, or its root without a token.
std::string SignInUrl(uint16_t port, const std::optional<std::string>& token, uint64_t seconds);

// Lets a dashboard on another port than 3200 use the window's commands, once a process, and navigates the
// main window to the sign-in address. With the shell's own services it also resumes a queue that an updater
// left paused. Where a program of another user holds the dashboard's port, it does none of this and says so.
void DashboardLoginUrl(frame::App& app, startup::ShellContext& shell);

}  // namespace qv::host
