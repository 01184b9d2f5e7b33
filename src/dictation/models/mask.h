#pragma once

#include <string>
#include <string_view>

namespace qv::dictation::models {

// The text with the password of every address in it replaced by "[redacted]": what lies between the
// first ":" after "://" and the last "@" before the next blank or quote.
std::string RedactUrlCredentials(std::string_view text);

}  // namespace qv::dictation::models
