#pragma once

#include <optional>
#include <span>
#include <string>

namespace qv::runner {

// What a memory about these files is filed under: the top-level folder that holds most of them, the first on
// a tie. Files at the top level do not count.
std::optional<std::string> DeriveTopic(std::span<const std::string> paths);

}  // namespace qv::runner
