#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded.h"

// What a program tells the frame before it is built: its identity, its windows and the page policy of
// its embedded bundle.
namespace qv::frame {

// The bundle is served under this scheme; its pages have the origin kBundleOrigin.
inline constexpr std::string_view kBundleScheme = "quorvantelisk";
inline constexpr std::string_view kBundleOrigin = "quorvantelisk://localhost";
// The address pattern that names the bundle in a grant.
inline constexpr std::string_view kBundlePattern = "quorvantelisk://localhost/*";
// The two ways in which calls and events travel between page and program, as page policies name them.
inline constexpr std::string_view kIpcScheme = "quorvantelisk-ipc:";
inline constexpr std::string_view kIpcHost = "http://ipc.localhost";

// The application's own mark as PNG images: "mark-256.png" and "mark-32.png". On Windows the same
// images make the program's icon resource 32512 (windows/app.rc).
std::span<const EmbeddedFile> MarkFiles();

// The address of a file of the bundle: "index.html" gives "quorvantelisk://localhost/index.html". Full
// addresses are kept as they are.
std::string BundleAddress(std::string_view page);

struct WindowConfig {
  std::string Label;
  // A file of the bundle ("index.html") or a full address.
  std::string Page = "index.html";
  std::string Title;
  int Width = 800;
  int Height = 600;
  std::optional<int> MinWidth;
  std::optional<int> MinHeight;
  bool Centre = true;
  bool Resizable = true;
  bool Maximizable = true;
  bool Minimizable = true;
  bool Closable = true;
  bool Visible = true;
  bool Focused = true;
  bool Decorations = true;
  bool SkipTaskbar = false;
  // Windows that the frame opens by itself when the application starts; the others a setup step creates.
  bool CreateAtStart = true;
};

struct AppConfig {
  std::string ProductName;
  std::string Version;
  std::string Identifier;
  std::vector<WindowConfig> Windows;
  // The policy of the bundle's pages, sent as their Content-Security-Policy header. Each page's inline
  // style blocks are added to its style-src by their digest.
  std::string ContentSecurityPolicy;
  // The files of the bundle, each compressed with Brotli, named by their path ("/index.html").
  std::vector<EmbeddedFile> Bundle;
  // The application's own mark as PNG images (for instance of 32 and 256 pixels): the default window
  // icon and the tray's.
  std::vector<EmbeddedFile> Icons;
};

}  // namespace qv::frame
