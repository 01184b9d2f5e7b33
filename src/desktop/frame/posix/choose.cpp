#include "desktop/frame/body.h"
#include "desktop/frame/gtk.h"

namespace qv::frame {

std::unique_ptr<Body> ChooseBody() {
  if (auto gtk = MakeGtkBody()) return gtk;
  return MakeHeadlessBody();
}

// Standard error and the log reach the user's session here.
void ShowFatalError(std::string_view /*title*/, std::string_view /*message*/) {}

}  // namespace qv::frame
