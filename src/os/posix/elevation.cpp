#include "os/elevation.h"

#include <unistd.h>

namespace qv::os {

bool IsElevated() { return ::geteuid() == 0; }

std::optional<ForeignOwner> FindForeignOwner(std::string_view /*path*/) { return std::nullopt; }

}  // namespace qv::os
