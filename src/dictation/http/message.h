#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::dictation::http {

// The plain bytes of a body in chunked transfer coding. A last chunk cut short is taken with what it
// holds; data that ends after a whole chunk without the zero-size line is not chunked coding.
std::optional<std::string> DecodeChunked(std::string_view data);

struct Response {
  uint16_t Status = 0;
  // UTF-8, with each invalid sequence replaced.
  std::string Body;
};

// A whole answer, as read up to the close of its connection; Content-Length is not looked at.
std::optional<Response> ParseHttpResponse(std::string_view raw);

// Whether a speech-to-text server of this library answers GET /health on 127.0.0.1 at `port`, within a
// second. Every failure is an answer of false.
bool ProbeLocalStt(uint16_t port);

}  // namespace qv::dictation::http
