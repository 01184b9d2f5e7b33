#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "desktop/frame/body.h"

// The body on GTK 3 with WebKitGTK, on Linux.
namespace qv::frame {

// Null when neither DISPLAY nor WAYLAND_DISPLAY is set or GTK cannot open the display.
std::unique_ptr<Body> MakeGtkBody();

// Saves what `window` shows as a PNG file; for a window of the GTK body only, on its event-loop thread.
Status SaveSnapshot(const Window& window, const std::string& png_path);

// Asks `window` to close as its title bar's close button does, so that its close request runs; for a window
// of the GTK body only, on its event-loop thread.
Status RequestClose(const Window& window);

}  // namespace qv::frame
