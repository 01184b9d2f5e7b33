#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

// Where Pi is installed, and what that version understands.
namespace qv::vendors {

// Looks in the folders that installers use but that are often not on a service's PATH; "" when in none.
std::string FindPiInUsualPlaces();

// The flags that keep Pi from loading anything unasked, as far as `program` lists them in its help, which
// is asked for once in ten minutes. All of them for an empty path or when the help cannot be had.
std::vector<std::string> PiHardeningFlags(const Context& ctx, const std::string& program);

// The same for a given help text.
std::vector<std::string> PiSupportedFlags(std::string_view help);

}  // namespace qv::vendors
