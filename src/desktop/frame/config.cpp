/*
 * Makes page names into bundle addresses, dropping one leading slash because the format adds its
 * own.
 */
#include "desktop/frame/config.h"

#include <fmt/format.h>

namespace qv::frame {

std::string BundleAddress(std::string_view page) {
  if (page.find("://") != std::string_view::npos) return std::string(page);
  if (page.starts_with('/')) page.remove_prefix(1);
  return fmt::format("{}/{}", kBundleOrigin, page);
}

}  // namespace qv::frame
