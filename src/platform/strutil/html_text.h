#pragma once

#include <string>
#include <string_view>

namespace qv::strutil {

// The plain text of an HTML fragment. Block and break tags end a line, other markup is dropped, and at
// most one empty line stands between two lines of text.
std::string HTMLToText(std::string_view fragment);

}  // namespace qv::strutil
