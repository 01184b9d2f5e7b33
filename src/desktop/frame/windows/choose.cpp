#include "desktop/frame/body.h"
#include "desktop/frame/windows.h"

namespace qv::frame {

std::unique_ptr<Body> ChooseBody() { return MakeWindowsBody(); }

}  // namespace qv::frame
