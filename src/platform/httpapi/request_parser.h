#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/httpx/headers.h"

namespace qv::httpapi {

inline constexpr ErrorKind kErrHeadTooLarge{"request head too large"};

struct RequestHead {
  std::string Method;
  std::string Target;
  httpx::Headers Headers;
  bool IsHttp11 = false;
  bool KeepAlive = false;
};

// Takes the HTTP/1 requests of one connection apart, from bytes in whatever pieces they come. After an error
// the connection is of no more use.
class RequestParser {
 public:
  explicit RequestParser(size_t max_head_bytes);
  ~RequestParser();

  void Feed(std::string_view bytes);
  bool HasInput() const;

  // Moves on to the next request, once the last one's body is done.
  void Reset();

  // True when Head() is ready, false when more input is needed.
  Result<bool> ParseHead();
  RequestHead Head() const;

  // Moves bytes of the body into `buffer`. 0 means that the body is done or that more input is needed.
  Result<size_t> ParseBody(std::span<char> buffer);
  bool BodyDone() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// "Not Found"
std::string_view ReasonPhrase(int status);

}  // namespace qv::httpapi
