#include "desktop/frame/body.h"

namespace qv::frame {

std::unique_ptr<Body> ChooseBody() { return MakeHeadlessBody(); }

}  // namespace qv::frame
