#include "os/port_guard.h"

namespace qv::os {

const PortGuardSupport& ProbePortGuard() {
  static const PortGuardSupport kNone{.Reason = "windows cannot bar a program's TCP ports"};
  return kNone;
}

}  // namespace qv::os
