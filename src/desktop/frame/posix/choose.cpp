#include "desktop/frame/body.h"
#include "desktop/frame/gtk.h"

namespace qv::frame {

std::unique_ptr<Body> ChooseBody() {
  if (auto gtk = MakeGtkBody()) return gtk;
  return MakeHeadlessBody();
}

// A program started from the desktop's menu has its standard error in a journal that the user does not
// read; without a display the line there is all there is.
void ShowFatalError(std::string_view title, std::string_view message) { ShowGtkError(title, message); }

}  // namespace qv::frame
