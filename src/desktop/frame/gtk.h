#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "desktop/frame/body.h"

// The body on GTK 3 with WebKitGTK, on Linux.
namespace qv::frame {

// Null when neither DISPLAY nor WAYLAND_DISPLAY is set or GTK cannot open the display.
std::unique_ptr<Body> MakeGtkBody();

// Shows `message` in an error box titled `title`, before any body runs, and waits until the user closes it.
// False when neither DISPLAY nor WAYLAND_DISPLAY is set or GTK cannot open the display.
bool ShowGtkError(std::string_view title, std::string_view message);

// Saves what `window` shows as a PNG file; for a window of the GTK body only, on its event-loop thread.
Status SaveSnapshot(const Window& window, const std::string& png_path);

// The widths of the icons that `window` carries, none when it has no icon of its own; for a window of the
// GTK body only, on its event-loop thread.
std::vector<int> WindowIconWidths(const Window& window);

// Asks `window` to close as its title bar's close button does, so that its close request runs; for a window
// of the GTK body only, on its event-loop thread.
Status RequestClose(const Window& window);

// The menu of the tray `tray` as the GTK body built it, one line an entry: its label, "[x] " or "[ ] " before
// a check item's, " (disabled)" after an insensitive one's, " >" after a submenu's, whose entries follow
// indented by two blanks; a separator is "---". On the event-loop thread.
std::vector<std::string> TrayMenuLines(Body& body, std::string_view tray);

// Activates the item labelled `label` of the tray's menu, as a click does; on the event-loop thread.
Status ClickTrayItem(Body& body, std::string_view tray, std::string_view label);

// Presses the button labelled `button` of the open message dialog titled `title`, as a click does, and
// gives the dialog's message; on the event-loop thread.
Result<std::string> PressDialogButton(std::string_view title, std::string_view button);

}  // namespace qv::frame
