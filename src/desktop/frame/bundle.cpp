/*
 * Answers a request for a bundle address with the decompressed file, its media type and, for HTML,
 * a content security policy made for that page. ServeBundle turns the path into the name the file
 * is stored under, decompresses the match and picks the type from the extension. PagePolicy then
 * hashes the style blocks of the decompressed text, so it has to run after decompression and on
 * the very bytes that are served.
 */
#include "desktop/frame/bundle.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"

namespace qv::frame {

std::string_view MediaTypeOf(std::string_view path) {
  const size_t dot = path.rfind('.');
  // The extension is matched without regard to case: "/Logo.PNG" gives "image/png". A name without
  // a dot gets an empty extension and so the fallback type.
  const std::string extension = dot == std::string_view::npos ? "" : ToLower(path.substr(dot + 1));
  if (extension == "html" || extension == "htm") return "text/html";
  if (extension == "js" || extension == "mjs") return "text/javascript";
  if (extension == "css") return "text/css";
  if (extension == "png") return "image/png";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "json") return "application/json";
  return "application/octet-stream";
}

std::string PagePolicy(std::string_view policy, std::string_view html) {
  std::string sources;
  // Tags are searched for in the lowered copy, but the digest is taken from `html` itself, since
  // it depends on case. The offsets fit both only as long as ToLower keeps every byte in its
  // place.
  const std::string lower = ToLower(html);
  for (size_t at = lower.find("<style"); at != std::string::npos; at = lower.find("<style", at + 1)) {
    const size_t open = lower.find('>', at);
    if (open == std::string::npos) break;
    const size_t close = lower.find("</style", open);
    if (close == std::string::npos) break;
    // In "<style>a{}</style>" `open` is 6 and `close` is 10, so the block is the 3 bytes from 7,
    // "a{}".
    const std::string_view block = html.substr(open + 1, close - open - 1);
    sources += fmt::format(" 'sha256-{}'", Base64Encode(crypto::Sha256(block)));
    // Going on from the closing tag keeps a "<style" inside the block's own text from counting as
    // another block.
    at = close;
  }
  if (sources.empty()) return std::string(policy);
  std::vector<std::string> directives;
  bool found = false;
  for (std::string_view directive : Split(policy, ";")) {
    std::string text(Trim(directive));
    if (text.empty()) continue;
    // The blank in the prefix keeps "style-src-elem" and "style-src-attr" from matching.
    if (text == "style-src" || text.starts_with("style-src ")) {
      text += sources;
      found = true;
    }
    directives.push_back(std::move(text));
  }
  // `sources` begins with a blank, so it can follow the bare directive name directly.
  if (!found) directives.push_back("style-src" + sources);
  return Join(directives, "; ");
}

Result<Asset> ServeBundle(const std::vector<EmbeddedFile>& bundle, std::string_view policy,
                          std::string_view path) {
  // The cut comes first, so "?x=1" becomes empty and gives "/index.html", and "app.js?v=2" gives
  // "/app.js".
  path = path.substr(0, path.find_first_of("?#"));
  const std::string wanted = path.empty() || path == "/" ? "/index.html"
                             : path.starts_with('/')     ? std::string(path)
                                                         : "/" + std::string(path);
  for (const EmbeddedFile& file : bundle) {
    if (file.Name != wanted) continue;
    std::string body = TRY(DecompressBrotli(file.Content).Wrap("cannot read {} of the bundle", wanted));
    Asset asset{.MediaType = std::string(MediaTypeOf(wanted)), .Body = std::move(body)};
    if (asset.MediaType == "text/html") asset.ContentSecurityPolicy = PagePolicy(policy, asset.Body);
    return asset;
  }
  return Errorf("{}: {}", kErrNoBundleFile, wanted);
}

}  // namespace qv::frame
