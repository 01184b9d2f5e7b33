#pragma once

#include <string_view>

#include "desktop/frame/config.h"

// What the program tells the frame about itself: identity, its one window and the start page's policy.
namespace qv::app {

inline constexpr std::string_view kProductName = "Quorvantelisk";
inline constexpr std::string_view kIdentifier = "app.halvernstead.quorvantelisk.desktop";
inline constexpr std::string_view kMainWindow = "main";

// The five directives of the bundle's pages, in order, separated by "; ".
std::string ContentSecurityPolicy();

// The window "main" (1440 × 920, centred, created by the setup step), the embedded start page and the
// project's mark as the window's and the tray's icon.
frame::AppConfig AppConfiguration();

}  // namespace qv::app
