#pragma once

#include <span>
#include <string>

#include "base/text.h"

namespace qv::telegram {

// Each name in code style, separated by commas; "none" when there is none.
inline std::string CodeList(std::span<const std::string> names) {
  return names.empty() ? "none" : '`' + Join(names, "`, `") + '`';
}

}  // namespace qv::telegram
