#pragma once

#include <string_view>

#include "desktop/frame/app.h"

// The main window's handlers: outside links, its close button, and bringing it back.
namespace qv::app {

// An http or https address of a host other than this machine opens in the system's browser and no window
// opens; every other address gets the frame's own new window.
frame::NewWindowAnswer AnswerNewWindow(frame::App& app, std::string_view address);

// A close request of the main window hides it; the process, the tray and the services go on.
void HandleWindowEvent(frame::WindowEvent& event);

// Shows, restores and focuses the main window, when it exists. Without a web view the dashboard opens
// in the system's browser instead, signed in by a new ticket, once it answers.
void ShowMainWindow(frame::App& app);

}  // namespace qv::app
