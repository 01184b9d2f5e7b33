#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/httpapi/request.h"
#include "platform/httpx/headers.h"

// A handler returns its answer. A refusal is an Error that carries its answer, so it leaves the handler, or
// any function that the handler calls, through TRY:
//
//   Reply Rename(const Deps& deps, const Request& request) {
//     auto id = TRY(OrDetail(request.PathID("id"), 400, "invalid id"));
//     auto body = TRY(OrDetail(BindJSON<RenameBody>(request), 422, "invalid body: {}"));
//     if (body.Name.empty()) return DetailErr(422, "name is required");
//     TRY(store.Rename(request.Ctx, id, body.Name));  // Any other error is 500 {"detail": its message}.
//     return WriteJSON(200, json::Object{{"ok", true}});
//   }

namespace qv::httpapi {

// Where a streamed body goes.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;

  // Sends `data` at once. Fails when the client is gone.
  virtual Status Write(std::string_view data) = 0;

  // Runs `work` on a thread of the server's, under its crash guard. The answer does not wait for it.
  virtual void Spawn(std::function<void()> work) = 0;
};

struct Response {
  int Status = 200;
  httpx::Headers Headers;
  std::string Body;

  // Writes the body in place of Body, after the head has gone out. Its context is the request's, which then
  // ends as soon as the server begins to stop. An error breaks the connection, so that the client does not
  // take a part for the whole.
  std::function<qv::Status(const Context& ctx, BodyWriter& out)> Stream;
  // How much Stream will write, where that is known.
  std::optional<int64_t> StreamLength;
};

using Reply = Result<Response>;
using Handler = std::function<Reply(const Request&)>;

Response WriteBytes(int status, std::string_view content_type, std::string body);

// The value and a line feed. `extra` may replace the Content-Type.
template <class T = json::Object>
Response WriteJSON(int status, const T& value, const httpx::Headers& extra = {}) {
  Response response = WriteBytes(status, "application/json", json::Encode(value) + '\n');
  for (const auto& [name, text] : extra) response.Headers.Set(name, text);
  return response;
}

// The message and a line feed, as plain text.
Response PlainError(int status, std::string_view message);

// An error that is answered with `response`, also when it has been wrapped.
Error Refuse(Response response);

// {"detail": text}
Error DetailErr(int status, std::string_view text);
template <class First, class... Rest>
Error DetailErr(int status, fmt::format_string<const First&, const Rest&...> format, const First& first,
                const Rest&... rest) {
  return DetailErr(status, fmt::format(format, first, rest...));
}

// {"error": text}, the form of a few route groups.
Error ErrorErr(int status, std::string_view text);
template <class First, class... Rest>
Error ErrorErr(int status, fmt::format_string<const First&, const Rest&...> format, const First& first,
               const Rest&... rest) {
  return ErrorErr(status, fmt::format(format, first, rest...));
}

// These turn a failure or an absent value into DetailErr or ErrorErr. For a failure, "{}" in `format` stands
// for its message. A body too large to read is 413 with its own message, whatever `status` says.

template <class T>
Result<T> OrDetail(Result<T> result, int status, fmt::format_string<const Error&> format = "{}") {
  if (result) return result;
  if (result.error().Is(kErrRequestTooLarge)) return DetailErr(413, result.error().Message());
  return DetailErr(status, format, result.error());
}

template <class T>
Result<T> OrDetail(std::optional<T> value, int status, std::string_view text) {
  if (value) return std::move(*value);
  return DetailErr(status, text);
}

template <class T>
Result<T> OrError(Result<T> result, int status, fmt::format_string<const Error&> format = "{}") {
  if (result) return result;
  if (result.error().Is(kErrRequestTooLarge)) return ErrorErr(413, result.error().Message());
  return ErrorErr(status, format, result.error());
}

template <class T>
Result<T> OrError(std::optional<T> value, int status, std::string_view text) {
  if (value) return std::move(*value);
  return ErrorErr(status, text);
}

// What the client gets for a handler's reply. A failure that did not choose its answer is 500 with its
// message, unless the database could not be reached: that is 503 "database unavailable", without the
// driver's words, which name the server and the login; or unless it is a body too large: that is 413 with
// its message.
Response Render(Reply reply);

// Whether Render withholds this failure's message because the database could not be reached.
bool IsDatabaseOutage(const Error& error);

// The answer to such a failure: 503 "database unavailable" under `key`, "detail" or "error", for a handler
// that answers its failures itself. The failure stays in the chain, for the request log.
Error UnavailableErr(const Error& outage, std::string_view key);

// What the client gets when the database could not be reached while its request was served, whatever the
// handler made of that: `answer` itself where it says "database unavailable" in these words and does not
// quote `outage`, as a report that goes on to say what else it found; else 503 "database unavailable" in the
// answer's form, plain text or JSON under "error" or "detail". Work that did without the database says so
// with db::OutageWatch::Survived.
Response AnsweredAsUnavailable(Response answer, const Error& outage);

}  // namespace qv::httpapi
