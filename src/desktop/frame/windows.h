#pragma once

#include <memory>

#include "desktop/frame/body.h"

// The body on Windows: the notification-area icon with its popup menu, balloons as notifications and
// task dialogs. It has no web view: its windows keep their address and state but show nothing, and a page
// that one is pointed at opens in the system's browser.
namespace qv::frame {

std::unique_ptr<Body> MakeWindowsBody();

}  // namespace qv::frame
