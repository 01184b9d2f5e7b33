#include "desktop/frame/body.h"
#include "desktop/frame/gtk.h"

namespace qv::frame {

std::unique_ptr<Body> ChooseBody() {
  if (auto gtk = MakeGtkBody()) return gtk;
  return MakeHeadlessBody();
}

}  // namespace qv::frame
