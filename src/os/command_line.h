#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

// Windows hands a program one text, not a list of arguments. These functions build that text; they
// touch no system service and work the same everywhere.
namespace qv::os {

// The command line from which a program's C runtime reads back exactly `argv`.
std::string WindowsCommandLine(std::span<const std::string> argv);

// Whether Windows would run `path` through cmd.exe, as it does the shims that npm installs.
bool IsBatchFile(std::string_view path);

// The command line for cmd.exe that runs the batch file `argv[0]`. Nothing in an argument can end
// the command, start another or expand a variable. Fails for an argument with a line break, which
// cmd.exe cannot carry.
//
// A quote is written twice. Node.js and whatever else uses the current C runtime reads that back exactly;
// a program with the older rules splits the argument at a blank that follows a quote.
Result<std::string> BatchCommandLine(std::span<const std::string> argv);

}  // namespace qv::os
