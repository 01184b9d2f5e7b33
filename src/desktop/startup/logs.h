#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

// The time text that every writer of the shell's logs uses.
namespace qv::startup {

// "2024-02-29T23:59:59Z": UTC in whole seconds; a time before 1970 reads as 1970.
std::string UtcText(Time time);
std::string NowUtcText();

}  // namespace qv::startup
