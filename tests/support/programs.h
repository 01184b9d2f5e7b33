#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "os/env.h"
#include "os/system.h"
#include "platform/proc/proc.h"
#include "support/matchers.h"

namespace qv::test {

// The path of a built program, one of cmd/ or of support/programs/. They all lie beside the running test.
inline std::string ProgramPath(std::string_view name) {
  return path::Join(path::Dir(Must(os::Executable())), std::string(name).append(os::kExeSuffix));
}

// The path of a program of this machine that a test needs, such as chown; throws if it is not on PATH.
inline std::string SystemTool(std::string_view name) {
  std::optional<std::string> found = proc::LookPath(name);
  if (!found) throw std::runtime_error(fmt::format("{} is not on PATH", name));
  return *std::move(found);
}

}  // namespace qv::test
