#pragma once

#include <string_view>
#include <vector>

#include "base/embedded.h"

// The start page that the window shows until the dashboard answers: "index.html" and its script
// "splash.js", compiled into the program compressed with Brotli.
namespace qv::splash {

// The page that the window opens first.
inline constexpr std::string_view kFirstPage = "index.html";

// The files as the frame serves them, named by their path ("/index.html"), each compressed; none on Windows,
// which shows no web view.
std::vector<EmbeddedFile> Bundle();

}  // namespace qv::splash
