/*
 * Builds answers and turns a handler's reply into the response that is sent. A refusal is an Error
 * with a Response attached as its detail, which Render finds again by type. Errors without one get
 * their status from their kind, and a database outage is answered without its message.
 */
#include "platform/httpapi/response.h"

#include "platform/db/errors.h"

namespace qv::httpapi {
namespace {

Error RefuseWithText(int status, std::string_view key, std::string_view text) {
  return Error(std::string(text)).WithDetail(WriteJSON(status, json::Object{{key, text}}));
}

}  // namespace

Response WriteBytes(int status, std::string_view content_type, std::string body) {
  return {
      .Status = status, .Headers = {{"Content-Type", std::string(content_type)}}, .Body = std::move(body)};
}

Response PlainError(int status, std::string_view message) {
  Response response = WriteBytes(status, "text/plain; charset=utf-8", fmt::format("{}\n", message));
  response.Headers.Set("X-Content-Type-Options", "nosniff");
  return response;
}

Error Refuse(Response response) {
  // The status is read before `response` is moved from.
  const Error error = Errorf("refused with HTTP {}", response.Status);
  return error.WithDetail(std::move(response));
}

Error DetailErr(int status, std::string_view text) { return RefuseWithText(status, "detail", text); }

Error ErrorErr(int status, std::string_view text) { return RefuseWithText(status, "error", text); }

// An error that already carries an answer does not count as an outage, so the handler's choice
// stands.
bool IsDatabaseOutage(const Error& error) { return error.As<Response>() == nullptr && db::IsOutage(error); }

Error UnavailableErr(const Error& outage, std::string_view key) {
  return outage.WithDetail(WriteJSON(503, json::Object{{key, "database unavailable"}}));
}

Response AnsweredAsUnavailable(Response answer, const Error& outage) {
  constexpr std::string_view kUnavailable = "database unavailable";
  const std::string quoted = json::Encode(outage.Message());
  // In a JSON body the message appears escaped, so its encoded form is searched for too, without
  // the surrounding quotes.
  const bool quotes = answer.Body.contains(outage.Message()) ||
                      answer.Body.contains(std::string_view(quoted).substr(1, quoted.size() - 2));
  if (!quotes && !answer.Stream && answer.Body.contains(kUnavailable)) return answer;
  if (answer.Headers.Get("Content-Type").starts_with("text/plain")) return PlainError(503, kUnavailable);
  const Result<json::Value> body = json::Parse(answer.Body);
  // "error" is kept only for an object that has it and no "detail". A body that is not JSON gets
  // "detail".
  const bool says_error = body && body->IsObject() && body->Has("error") && !body->Has("detail");
  return WriteJSON(503, json::Object{{says_error ? "error" : "detail", kUnavailable}});
}

Response Render(Reply reply) {
  if (reply) return std::move(*reply);
  // This comes first so that a chosen answer wins over the defaults below. It also ends their
  // recursion, since the errors they pass to Render carry a Response.
  if (const Response* refusal = reply.error().As<Response>()) return *refusal;
  if (IsDatabaseOutage(reply.error())) return Render(UnavailableErr(reply.error(), "detail"));
  if (reply.error().Is(kErrRequestTooLarge)) return Render(DetailErr(413, reply.error().Message()));
  return Render(DetailErr(500, reply.error().Message()));
}

}  // namespace qv::httpapi
