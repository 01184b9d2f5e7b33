#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

// The .env file: lines of KEY=value, where a key matches [A-Z_][A-Z0-9_]*. A value loses its surrounding
// white space and one pair of quotes; there are no escapes, inline comments or references. Other lines are
// ignored, and the last entry of a key wins.
namespace qv::envfile {

using Values = std::map<std::string, std::string, std::less<>>;

bool IsValidKey(std::string_view key);

// "KEY=value\n", with double quotes around a value that holds a blank. Neither is checked.
std::string FormatLine(std::string_view key, std::string_view value);

// A missing file has no values.
Result<Values> Parse(std::string_view path);
Values ParseText(std::string_view content);

// Sets the given keys and keeps every other line byte for byte, atomically and safely beside other writers.
// A new file is for its owner alone. An invalid key, or a value with a line break, refuses the whole update.
Status WriteContext(const Context& ctx, std::string_view path, const Values& updates);

// WriteContext that waits as long as it takes.
Status Write(std::string_view path, const Values& updates);

}  // namespace qv::envfile
