#include <fmt/format.h>

#include "desktop/frame/body.h"
#include "desktop/frame/gtk.h"
#include "desktop/frame/log.h"
#include "os/env.h"

namespace qv::frame {

std::unique_ptr<Body> ChooseBody() {
  if (auto gtk = MakeGtkBody()) return gtk;
  // A display that is named and cannot be opened leaves the user without a window: the log says so.
  const std::string wayland = os::Getenv("WAYLAND_DISPLAY");
  const std::string display = !wayland.empty() ? wayland : os::Getenv("DISPLAY");
  if (!display.empty())
    Warn(kTarget, fmt::format("[Shell] The display {} cannot be opened; running without a window", display));
  return MakeHeadlessBody();
}

// A program started from the desktop's menu has its standard error in a journal that the user does not
// read; without a display the line there is all there is.
void ShowFatalError(std::string_view title, std::string_view message) { ShowGtkError(title, message); }

}  // namespace qv::frame
