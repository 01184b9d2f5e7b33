#include "desktop/startup/logs.h"

#include "base/time.h"
#include "base/utf8.h"

namespace qv::startup {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// The length of the URL's authority and path: up to the first white space or quote.
size_t PieceLength(std::string_view rest) {
  size_t at = 0;
  while (at < rest.size()) {
    if (rest[at] == '"' || rest[at] == '\'') break;
    const utf8::Decoded next = utf8::Decode(rest.substr(at));
    if (next.Valid() && utf8::IsSpace(next.Rune)) break;
    at += next.Size;
  }
  return at;
}

}  // namespace

std::string RedactUrlCredentials(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (;;) {
    const size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) {
      result += text;
      return result;
    }
    result += text.substr(0, scheme_end + 3);
    text.remove_prefix(scheme_end + 3);
    const std::string_view piece = text.substr(0, PieceLength(text));
    text.remove_prefix(piece.size());
    // A password may itself hold "@", so the last one ends it.
    const size_t colon = piece.find(':');
    const size_t at = piece.rfind('@');
    if (colon != std::string_view::npos && at != std::string_view::npos && colon < at) {
      result += piece.substr(0, colon + 1);
      result += kRedacted;
      result += piece.substr(at);
    } else {
      result += piece;
    }
  }
}

std::string UtcText(Time time) {
  if (time < Time()) time = Time();
  return FormatTime(time, "%Y-%m-%dT%H:%M:%SZ");
}

std::string NowUtcText() { return UtcText(Clock::System().Now()); }

}  // namespace qv::startup
