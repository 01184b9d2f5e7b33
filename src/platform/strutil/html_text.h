#pragma once

#include <string>
#include <string_view>

#include "base/html.h"

namespace qv::strutil {

// The plain text of an HTML fragment. Block and break tags end a line, other markup is dropped, and at
// most one empty line stands between two lines of text.
std::string HTMLToText(std::string_view fragment);

// The text of a fragment as it stands, with a line feed for each piece of markup that `ends_line` picks.
std::string StripMarkup(std::string_view fragment, html::Dialect dialect,
                        bool (*ends_line)(const html::Token& tag));

}  // namespace qv::strutil
