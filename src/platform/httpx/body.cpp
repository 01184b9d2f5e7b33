/*
 * Drains a Reader into strings under a byte limit; the bounded readers share one loop and differ
 * in how they treat a failure or an overlong body.
 */
#include "platform/httpx/body.h"

#include <algorithm>
#include <array>

namespace qv::httpx {
namespace {

// Appends to the caller's string, so the bytes that came before a failed read survive; Snippet
// depends on that.
Status AppendUpTo(Reader& body, size_t limit, std::string& text) {
  std::array<char, 32 << 10> buffer;
  while (text.size() < limit) {
    const size_t count =
        TRY(body.Read(std::span(buffer).first(std::min(buffer.size(), limit - text.size()))));
    if (count == 0) break;
    text.append(buffer.data(), count);
  }
  return {};
}

}  // namespace

Result<size_t> StringReader::Read(std::span<char> buffer) {
  const size_t count = rest_.copy(buffer.data(), buffer.size());
  rest_.remove_prefix(count);
  return count;
}

Result<std::string> ReadUpTo(Reader& body, size_t limit) {
  std::string text;
  TRY(AppendUpTo(body, limit, text));
  return text;
}

Result<std::string> ReadBody(Reader& body, size_t limit) {
  if (limit == 0) limit = kMaxResponseBytes;
  std::string text = TRY(ReadUpTo(body, limit));
  // A full text may be the whole body or a cut one, so one more byte is tried: with a limit of 10,
  // a body of 10 bytes passes and one of 11 fails.
  if (text.size() == limit && !TRY(ReadUpTo(body, 1)).empty()) {
    return Errorf("{} ({} bytes)", kErrBodyTooLarge, limit);
  }
  return text;
}

std::string Snippet(Reader& body, size_t length) {
  std::string text;
  AppendUpTo(body, length == 0 ? kSnippetBytes : length, text).Ignore();
  return text;
}

os::LineReader Lines(Reader& body, size_t max_line) {
  return os::LineReader([&body](std::span<char> buffer) { return body.Read(buffer); }, max_line);
}

}  // namespace qv::httpx
