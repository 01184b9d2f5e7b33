/*
 * Walks the text one "://" at a time, copying what it passes and rewriting only the run up to the
 * next blank or quote.
 */
#include "dictation/models/mask.h"

#include "base/utf8.h"

namespace qv::dictation::models {

std::string RedactUrlCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    const size_t scheme = text.find("://");
    if (scheme == std::string_view::npos) {
      out.append(text);
      return out;
    }
    out.append(text.substr(0, scheme + 3));
    text.remove_prefix(scheme + 3);
    size_t end = 0;
    while (end < text.size()) {
      const utf8::Decoded next = utf8::Decode(text.substr(end));
      if (utf8::IsSpace(next.Rune) || next.Rune == '"' || next.Rune == '\'') break;
      end += next.Size;
    }
    const std::string_view piece = text.substr(0, end);
    const size_t at = piece.rfind('@');
    const size_t colon = piece.find(':');
    // A missing colon is npos, the largest size_t, so this comparison also leaves "user@host"
    // alone. "u:p@h:80" becomes "u:[redacted]@h:80".
    if (at != std::string_view::npos && colon < at) {
      out.append(piece.substr(0, colon + 1));
      out.append("[redacted]");
      out.append(piece.substr(at));
    } else {
      out.append(piece);
    }
    text.remove_prefix(end);
  }
}

}  // namespace qv::dictation::models
