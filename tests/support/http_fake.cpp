/*
 * Runs a real loopback server whose requests all arrive in Serve, which records each one, wakes
 * the waiters and then lets the newest matching rule answer. The shorter forms of On and OnEach
 * end in the On() that takes a handler, so a rule is one pattern with one handler. Rules and
 * requests sit behind separate locks in State, shared between the test's threads and the server's.
 * With a TLS relay in front, clients are given the relay's port instead of the server's.
 */
#include "support/http_fake.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/url.h"
#include "platform/httpapi/pattern.h"
#include "support/api_client.h"
#include "support/daemon.h"
#include "support/matchers.h"
#include "support/tls_relay.h"

namespace qv::test {
namespace {

std::vector<RecordedRequest> Matching(std::vector<RecordedRequest> requests, std::string_view pattern) {
  std::erase_if(requests, [wanted = httpapi::Pattern(pattern)](const RecordedRequest& request) {
    return !wanted.Matches(request.Method,
                           httpapi::PathSegments(request.Target.substr(0, request.Target.find('?'))));
  });
  return requests;
}

}  // namespace

std::string RecordedRequest::Query(std::string_view name) const {
  return Must(url::Parse(Target)).Query().Get(name);
}

json::Value RecordedRequest::JSON() const { return Must(json::Parse(Body)); }

struct HttpFake::State {
  struct Rule {
    httpapi::Pattern Pattern;
    // Shared, so that Serve's copies of the rules call one and the same handler, whatever state it
    // holds.
    std::shared_ptr<httpapi::Handler> Handler;
  };

  Guarded<std::vector<Rule>> Rules;
  Guarded<std::vector<RecordedRequest>> Requests;
  std::condition_variable_any Arrived;
};

HttpFake::HttpFake(Scheme scheme)
    : state_(std::make_unique<State>()),
      server_(StartServer(Context::Background(), std::bind_front(&HttpFake::Serve, this))),
      relay_(scheme == kSelfSignedHttps ? std::make_unique<TlsRelay>(server_->Port()) : nullptr) {}

// Defined here, where State and TlsRelay are complete, as the unique_ptr members need. The relay
// goes first, then the server, then the state that Serve uses.
HttpFake::~HttpFake() = default;

std::string HttpFake::URL(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", relay_ ? "https" : "http", Port(), path);
}

int HttpFake::Port() const { return relay_ ? relay_->Port() : server_->Port(); }

void HttpFake::On(std::string_view pattern, int status, std::string body, const httpx::Headers& headers) {
  On(pattern, Answer(status, std::move(body), headers));
}

void HttpFake::On(std::string_view pattern, httpapi::Response response) {
  OnEach(pattern, {std::move(response)});
}

void HttpFake::On(std::string_view pattern, httpapi::Handler handler) {
  state_->Rules.Lock()->push_back(
      {httpapi::Pattern(pattern), std::make_shared<httpapi::Handler>(std::move(handler))});
}

void HttpFake::OnEach(std::string_view pattern, std::vector<httpapi::Response> responses) {
  // The counter is shared because a const call must advance it and copies of the handler must
  // agree on it. With two responses the indexes run 0, 1, 1, 1; an empty list makes at() throw on
  // the first request.
  On(pattern,
     [responses = std::move(responses), next = std::make_shared<std::atomic<size_t>>()](
         const httpapi::Request&) { return responses.at(std::min((*next)++, responses.size() - 1)); });
}

std::vector<RecordedRequest> HttpFake::Requests(std::string_view pattern) const {
  return Matching(state_->Requests.Copy(), pattern);
}

RecordedRequest HttpFake::Last(std::string_view pattern) const {
  const std::vector<RecordedRequest> requests = Requests(pattern);
  if (requests.empty()) throw std::runtime_error(fmt::format("no request matched {}", pattern));
  return requests.back();
}

std::vector<RecordedRequest> HttpFake::Await(size_t count, std::string_view pattern) const {
  auto requests = state_->Requests.Lock();
  // The wait releases the lock on the requests while it sleeps and holds it again for each check,
  // so Serve can record meanwhile and the returned list is the one that met the count.
  if (!state_->Arrived.wait_for(requests, 60s,
                                [&] { return Matching(*requests, pattern).size() >= count; })) {
    throw std::runtime_error(fmt::format("fewer than {} requests matched {}", count, pattern));
  }
  return Matching(*requests, pattern);
}

httpapi::Reply HttpFake::Serve(const httpapi::Request& request) {
  const std::string body = TRY(httpx::ReadUpTo(request.Body, SIZE_MAX));
  const std::string target = request.RawPath + (request.RawQuery.empty() ? "" : "?") + request.RawQuery;
  // Taken before the request is recorded: a rule that a test adds after Await() has seen this
  // request cannot answer it. Working on a copy also keeps the lock free while the handler runs.
  const std::vector<State::Rule> rules = state_->Rules.Copy();
  state_->Requests.Lock()->push_back({request.Method, request.Path, target, request.Headers, body});
  state_->Arrived.notify_all();

  const std::vector<std::string> path = httpapi::PathSegments(request.RawPath);
  const auto rule = std::find_if(rules.rbegin(), rules.rend(), [&](const State::Rule& r) {
    return r.Pattern.Matches(request.Method, path);
  });
  if (rule == rules.rend()) return Answer(404, R"({"error":"the fake has no answer for this"})");
  // The body was read to its end above, so the handler gets a reader over the kept copy.
  httpx::StringReader replay(body);
  return (*rule->Handler)({request.Ctx, request.Method, request.Path, request.RawPath, request.RawQuery,
                           request.Headers, replay, rule->Pattern.Values(path)});
}

httpapi::Response Answer(int status, std::string body, const httpx::Headers& headers) {
  httpapi::Response response{.Status = status, .Headers = headers, .Body = std::move(body)};
  if (!headers.Has("Content-Type")) response.Headers.Set("Content-Type", "application/json");
  return response;
}

httpapi::Response RedirectTo(std::string_view location, int status) {
  return {.Status = status, .Headers = {{"Location", std::string(location)}}};
}

httpapi::Response InPieces(std::vector<std::string> pieces, Then then, std::string_view content_type) {
  httpapi::Response response = httpapi::WriteBytes(200, content_type, "");
  response.Stream = [pieces = std::move(pieces), then](const Context& ctx,
                                                       httpapi::BodyWriter& out) -> Status {
    for (const std::string& piece : pieces) TRY(out.Write(piece));
    if (then == Then::kEnd) return {};
    // Once the context is done, a hang ends in the same error as a break; only kEnd finishes the
    // stream properly.
    if (then == Then::kHang) AwaitDone(ctx);
    return Error("broken on purpose");
  };
  return response;
}

httpapi::Reply Hang(const httpapi::Request& request) {
  AwaitDone(request.Ctx);
  return request.Ctx.Err();
}

std::string UnreachableURL() { return fmt::format("http://127.0.0.1:{}", FreePort()); }

}  // namespace qv::test
