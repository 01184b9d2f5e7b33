/*
 * Sends a test's calls over real HTTP, either to a handler served here or to a base URL that is
 * already up. Call goes through Open and reads the body to its end, while JSON, Events and Refusal
 * interpret that text only when asked. A copied client shares the running server but has its own
 * headers.
 */
#include "support/api_client.h"

#include <iostream>
#include <utility>

#include "base/text.h"
#include "platform/httpapi/middleware.h"
#include "platform/httpx/event_reader.h"
#include "support/matchers.h"

namespace qv::test {
namespace {

// Only bounds a failing test.
constexpr Duration kPatience = 2min;

struct ErrorBody {
  std::string Detail;
  std::string Error;

  static void Fields(auto& self, auto&& field) {
    field("detail", self.Detail);
    field("error", self.Error);
  }
};

}  // namespace

// The status and body go into the error, so a failed parse shows what was answered.
json::Value ApiResponse::JSON() const { return Must(json::Parse(Body).Wrap("HTTP {} {}", Status, Body)); }

std::vector<json::Value> ApiResponse::Events() const {
  httpx::StringReader body(Body);
  httpx::EventReader reader(body);
  std::vector<json::Value> events;
  while (const auto event = Must(reader.Next())) events.push_back(Must(json::Parse(event->Data)));
  return events;
}

// A body that does not decode counts as one with both fields empty, so status 502 with the body
// "down\n" gives "502 down".
std::string ApiResponse::Refusal() const {
  const ErrorBody error = json::Decode<ErrorBody>(Body).value_or(ErrorBody());
  return fmt::format("{} {}", Status, FirstNonEmpty(error.Detail, error.Error, Trim(Body)));
}

void PrintTo(const ApiResponse& response, std::ostream* out) {
  *out << response.Status << ' ' << response.Body;
}

std::unique_ptr<httpapi::Server> StartServer(const Context& ctx, httpapi::Handler handler) {
  const logging::Logger log([](std::string_view line) { std::cerr << line; });
  return Must(httpapi::Server::Start(ctx, {.Log = log}, httpapi::Recovery(log, std::move(handler))));
}

// Delegation stores the token first; the base URL stays empty until the server has started and its
// port is known.
ApiClient::ApiClient(httpapi::Handler handler, std::string token, const Context& ctx)
    : ApiClient(std::string(), std::move(token)) {
  server_ = StartServer(ctx, std::move(handler));
  base_url_ = server_->URL();
}

ApiClient::ApiClient(std::string base_url, std::string token) : base_url_(std::move(base_url)) {
  if (!token.empty()) headers_.Set(httpapi::kTokenHeader, token);
}

ApiClient ApiClient::WithToken(std::string_view token) const {
  ApiClient copy = WithHeader(httpapi::kTokenHeader, token);
  // An empty token must leave the header out, not send it blank.
  if (token.empty()) copy.headers_.Remove(httpapi::kTokenHeader);
  return copy;
}

ApiClient ApiClient::WithHeader(std::string_view name, std::string_view value) const {
  ApiClient copy = *this;
  copy.headers_.Set(name, value);
  return copy;
}

ApiResponse ApiClient::Call(std::string_view method, std::string_view target, std::string_view body) const {
  httpx::Stream stream = Open(method, target, body);
  return {stream.Status, stream.Headers, Must(httpx::ReadBody(stream))};
}

httpx::Stream ApiClient::Open(std::string_view method, std::string_view target, std::string_view body) const {
  httpx::Request request{std::string(method), URL(target), headers_, std::string(body)};
  // Only this request's headers change, and a type set through WithHeader wins.
  if (!body.empty() && !headers_.Has("Content-Type")) request.Headers.Set("Content-Type", "application/json");
  httpx::Client client(kPatience);
  client.Redirects = httpx::NoRedirects;
  return Must(client.Open(Context::Background(), std::move(request)));
}

}  // namespace qv::test
