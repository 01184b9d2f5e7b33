#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/embedded.h"
#include "base/result.h"

// The start page that the window shows until the dashboard answers: "index.html" and its script
// "splash.js", compiled into the program compressed with Brotli.
namespace qv::splash {

struct Asset {
  std::string MediaType;
  std::string Body;
};

// The page that the window opens first.
inline constexpr std::string_view kFirstPage = "index.html";

// The files as compiled in, by name ("index.html"), each compressed.
std::span<const EmbeddedFile> CompressedFiles();

// The whole of a Brotli stream; fails on a damaged or truncated one.
Result<std::string> Decompress(std::string_view compressed);

// The decoded file at `path` ("/index.html" or "index.html") with its media type; nothing for any other.
std::optional<Asset> Find(std::string_view path);

}  // namespace qv::splash
