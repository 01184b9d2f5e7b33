#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

// The optional programs that ship beside the worker.
namespace qv::nativebin {

// The absolute path of the program, in QUORVANTELISK_NATIVE_BIN_DIR or else beside the running one. Nothing
// when it is missing or QUORVANTELISK_NATIVE_DISABLE switches it off.
std::optional<std::string> Path(std::string_view name);

// Runs the program to its end and returns its standard output. A non-zero exit is an error that quotes the
// start of its standard error.
Result<std::string> Run(const Context& ctx, std::string_view program, const std::vector<std::string>& args,
                        std::string input = {});

}  // namespace qv::nativebin
