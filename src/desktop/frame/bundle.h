#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/embedded.h"
#include "base/error.h"
#include "base/result.h"

// The embedded front-end: files stored compressed with Brotli and served under the bundle's scheme.
namespace qv::frame {

inline constexpr ErrorKind kErrNoBundleFile{"no such file in the bundle"};

struct Asset {
  std::string MediaType;
  std::string Body;
  // Set for HTML pages: the application's policy with the digests of the page's inline style blocks.
  std::string ContentSecurityPolicy;
};

// "text/html", "text/javascript", "text/css", "image/png", "image/svg+xml", "application/json";
// "application/octet-stream" for other extensions.
std::string_view MediaTypeOf(std::string_view path);

// `policy` with "'sha256-<base64>'" added to its style-src for each <style> block of `html` (a
// style-src is appended when the policy has none). Blocks are taken as written, between the tag's ">"
// and the next "</style".
std::string PagePolicy(std::string_view policy, std::string_view html);

// Decodes Brotli data whole; fails on data that is not complete Brotli.
Result<std::string> DecompressBrotli(std::string_view data);

// The file at `path` of the address (its query and fragment dropped; "/" is "/index.html"); fails
// with kErrNoBundleFile when the bundle has no such file.
Result<Asset> ServeBundle(const std::vector<EmbeddedFile>& bundle, std::string_view policy,
                          std::string_view path);

}  // namespace qv::frame
