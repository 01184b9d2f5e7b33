#pragma once

#include <string>
#include <string_view>

#include "base/path.h"
#include "os/env.h"
#include "os/system.h"
#include "support/matchers.h"

namespace qv::test {

// The path of a built program, one of cmd/ or of support/programs/. They all lie beside the running test.
inline std::string ProgramPath(std::string_view name) {
  return path::Join(path::Dir(Must(os::Executable())), std::string(name).append(os::kExeSuffix));
}

}  // namespace qv::test
