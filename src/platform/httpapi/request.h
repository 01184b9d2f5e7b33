#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
// The body broke off or did not arrive in time: it was never whole, so it is neither too large nor broken.
inline constexpr ErrorKind kErrUnreadableBody{"http: unreadable request body"};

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

// A body longer than its route reads: "request body too large: a body may hold at most 8 MiB". It is of
// kErrRequestTooLarge, which OrDetail and OrError answer 413 and Render answers 413 in the "detail" form.
Error TooLarge(size_t limit);

// The whole body, or TooLarge(limit). A failure to read it is of kErrUnreadableBody.
Result<std::string> ReadBody(const Request& request, size_t limit = kMaxRequestBytes);

// Hands the body to `sink` piece by piece, for one too large to hold in memory. A body longer than `limit`
// fails with TooLarge(limit) once what went to `sink` reaches it, and a failure to read it is of
// kErrUnreadableBody.
Status StreamBody(const Request& request, size_t limit, const std::function<Status(std::string_view)>& sink);

namespace internal {
// The body as far as `limit`, and whether it goes on beyond.
Result<std::string> JSONText(const Request& request, size_t limit, bool& cut);
}  // namespace internal

// The first JSON value of the body. A blank body is kErrEmptyBody, one whose first value `limit` cuts short
// is TooLarge(limit), and one that could not be read is of kErrUnreadableBody.
template <class T = json::Value>
Result<T> BindJSON(const Request& request, size_t limit = kMaxRequestBytes) {
  bool cut = false;
  const std::string text = TRY(internal::JSONText(request, limit, cut));
  Result<T> value = json::DecodeFirst<T>(text);
  if (!value && cut) return TooLarge(limit);
  return value;
}

// As BindJSON, but a blank body gives T().
template <class T = json::Value>
Result<T> BindOptionalJSON(const Request& request, size_t limit = kMaxRequestBytes) {
  Result<T> value = BindJSON<T>(request, limit);
  if (value.Is(kErrEmptyBody)) return T();
  return value;
}

// For a route that takes a body it cannot use as no body: one that is blank, broken, of the wrong shape or
// unreadable gives T(). Only a body too large fails, since a cut one may have asked for something else.
template <class T>
Result<T> BindLenientJSON(const Request& request, size_t limit = kMaxRequestBytes) {
  Result<T> value = BindJSON<T>(request, limit);
  if (value || value.Is(kErrRequestTooLarge)) return value;
  return T();
}

}  // namespace qv::httpapi
