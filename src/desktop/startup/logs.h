#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

// The masking and the time text that every writer of the shell's logs uses.
namespace qv::startup {

// The text with the password of every URL in it replaced by "[redacted]": what lies between a URL's first
// ":" after "://" and the last "@" before the next blank or quote. A user name alone or a port stays.
std::string RedactUrlCredentials(std::string_view text);

// "2024-02-29T23:59:59Z": UTC in whole seconds; a time before 1970 reads as 1970.
std::string UtcText(Time time);
std::string NowUtcText();

}  // namespace qv::startup
