#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "os/line_reader.h"

namespace qv::httpx {

inline constexpr ErrorKind kErrBodyTooLarge{"httpx: response body exceeds limit"};

inline constexpr size_t kMaxResponseBytes = 32 << 20;
inline constexpr size_t kSnippetBytes = 4096;

// A body that arrives piece by piece.
class Reader {
 public:
  virtual ~Reader() = default;

  // Waits for some bytes and returns how many it put into `buffer`; 0 means the end.
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
};

// Reads a text that must outlive it.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view text) : rest_(text) {}

  Result<size_t> Read(std::span<char> buffer) override;

 private:
  std::string_view rest_;
};

// The first `limit` bytes, or all when there are fewer. The rest stays unread.
Result<std::string> ReadUpTo(Reader& body, size_t limit);

// The whole body, or kErrBodyTooLarge when it is longer than `limit`. A limit of 0 means the default.
Result<std::string> ReadBody(Reader& body, size_t limit = kMaxResponseBytes);

// The start of a body, to quote in an error. A failure to read only shortens it.
std::string Snippet(Reader& body, size_t length = kSnippetBytes);

// The whole body as exactly one JSON value.
template <class T>
Result<T> DecodeJSON(Reader& body, size_t limit = kMaxResponseBytes) {
  const std::string text = TRY(ReadBody(body, limit));
  return json::Decode<T>(text);
}

// Reads `body`, which must outlive the result, line by line.
os::LineReader Lines(Reader& body, size_t max_line = kMaxResponseBytes);

}  // namespace qv::httpx
