#include "desktop/frame/bundle.h"

namespace qv::frame {

// Windows shows no web view, so nothing there reads the bundle.
Result<std::string> DecompressBrotli(std::string_view /*data*/) {
  return qv::Error("the bundle is not read on this system");
}

}  // namespace qv::frame
