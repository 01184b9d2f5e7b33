#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/httpx/body.h"
#include "platform/httpx/headers.h"

namespace qv::httpapi {

inline constexpr size_t kMaxRequestBytes = 8 << 20;

inline constexpr ErrorKind kErrEmptyBody{"EOF"};
inline constexpr ErrorKind kErrRequestTooLarge{"http: request body too large"};

// A request as its handler sees it. It is valid until the handler returns, so a streamed answer copies what
// it needs.
struct Request {
  // Ends when the client leaves, the answer is complete or the server stops.
  Context Ctx;
  std::string Method;
  std::string Path;  // Percent-decoded.
  std::string RawPath;
  std::string RawQuery;
  httpx::Headers Headers;
  // Nothing is taken from the connection until this is read, and it can be read once.
  httpx::Reader& Body;
  std::vector<std::pair<std::string, std::string>> PathValues;
  // Ends as soon as the server begins to stop, where Ctx lets the request finish. For work that a stop should
  // cut short rather than wait for, such as deriving a key from a passphrase.
  Context Stopping = Context::Background();

  std::string Header(std::string_view name) const { return Headers.Get(name); }

  // What `{name}` or `{name...}` matched, or empty. It is percent-decoded, so it may hold "/" or "..".
  std::string PathValue(std::string_view name) const;
  // The same as a decimal integer, or nothing; PathID also gives nothing for a number below 1.
  std::optional<int64_t> PathInt(std::string_view name) const;
  std::optional<int64_t> PathID(std::string_view name) const;

  // The first value of a query key, or empty. It is not trimmed.
  std::string Query(std::string_view name) const;
  std::vector<std::string> QueryAll(std::string_view name) const;
  bool HasQuery(std::string_view name) const { return !QueryAll(name).empty(); }

  // Nothing when the value is absent, no decimal integer, or outside `min` to `max`:
  //
  //   int64_t days = request.QueryInt("days", 1, 365).value_or(30);
  std::optional<int64_t> QueryInt(std::string_view name, int64_t min = INT64_MIN,
                                  int64_t max = INT64_MAX) const;
};

// The whole body, or kErrRequestTooLarge.
Result<std::string> ReadBody(const Request& request, size_t limit = kMaxRequestBytes);

namespace internal {
// The body as far as `limit`, and whether it goes on beyond.
Result<std::string> JSONText(const Request& request, size_t limit, bool& cut);
Error TooLarge(size_t limit);
}  // namespace internal

// The first JSON value of the body. A blank body is kErrEmptyBody, and one whose first value `limit` cuts
// short is kErrRequestTooLarge.
template <class T = json::Value>
Result<T> BindJSON(const Request& request, size_t limit = kMaxRequestBytes) {
  bool cut = false;
  const std::string text = TRY(internal::JSONText(request, limit, cut));
  Result<T> value = json::DecodeFirst<T>(text);
  if (!value && cut) return internal::TooLarge(limit);
  return value;
}

// As BindJSON, but a blank body gives T().
template <class T = json::Value>
Result<T> BindOptionalJSON(const Request& request, size_t limit = kMaxRequestBytes) {
  Result<T> value = BindJSON<T>(request, limit);
  if (value.Is(kErrEmptyBody)) return T();
  return value;
}

}  // namespace qv::httpapi
