#pragma once

#include <string_view>

namespace qv::repomap {

// Whether a folder of this name holds tooling, dependencies or build output, and is not entered.
bool IsSkippedFolder(std::string_view name);

}  // namespace qv::repomap
