#pragma once

#include <string_view>

namespace qv {

// A file compiled into the program by qv_embed (cmake/Embed.cmake).
struct EmbeddedFile {
  std::string_view Name;
  std::string_view Content;
};

}  // namespace qv
