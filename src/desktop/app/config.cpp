/*
 * Puts the program's identity, its single window, the embedded start page and that page's content
 * policy into the one value from which the frame is built.
 */
#include "desktop/app/config.h"

#include <fmt/format.h>

#include "desktop/splash/splash.h"
#include "desktop/startup/installed.h"

namespace qv::app {

std::string ContentSecurityPolicy() {
  // Used in both default-src and connect-src. The scheme is inserted as it stands and must bring
  // its own colon, while the bundle's scheme gets one from the format below.
  const std::string ipc = fmt::format("{} {}", frame::kIpcScheme, frame::kIpcHost);
  return fmt::format(
      "default-src 'self' {}: {}; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data:; connect-src 'self' {}",
      frame::kBundleScheme, ipc, ipc);
}

// The setup looks the window up by its label and fails without it.
frame::AppConfig AppConfiguration() {
  return {
      .ProductName = std::string(kProductName),
      .Version = std::string(startup::kShellVersion),
      .Identifier = std::string(kIdentifier),
      .Windows = {{
          .Label = std::string(kMainWindow),
          .Page = std::string(splash::kFirstPage),
          .Title = std::string(kProductName),
          .Width = 1440,
          .Height = 920,
          .MinWidth = 1024,
          .MinHeight = 700,
          .CreateAtStart = false,
      }},
      .ContentSecurityPolicy = ContentSecurityPolicy(),
      .Bundle = splash::Bundle(),
      .Icons = {frame::MarkFiles().begin(), frame::MarkFiles().end()},
  };
}

}  // namespace qv::app
