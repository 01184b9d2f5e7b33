#pragma once

#include <string>
#include <string_view>

namespace qv::test {

// The path of a file or folder of the checkout that the tests were built from: "scripts/cluster".
std::string SourcePath(std::string_view name);

}  // namespace qv::test
