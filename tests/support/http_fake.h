#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/httpapi/response.h"
#include "platform/httpapi/server.h"
#include "platform/httpx/headers.h"

namespace qv::test {

struct RecordedRequest {
  std::string Method;
  std::string Path;    // Percent-decoded, without the query.
  std::string Target;  // The path and the query as they were sent.
  httpx::Headers Headers;
  std::string Body;

  std::string Header(std::string_view name) const { return Headers.Get(name); }
  std::string Query(std::string_view name) const;
  // Ends the test when the body is no JSON.
  json::Value JSON() const;
};

class TlsRelay;

// A loopback server that stands in for a remote service and records what it is asked:
//
//   test::HttpFake api;
//   api.On("POST /repos/{owner}/{name}/pulls", 201, R"({"number": 7})");
//   CreatePullRequest(ctx, api.URL(), ...);
//   EXPECT_EQ(api.Last().Header("Authorization"), "token abc");
//
// Patterns are the router's, so "/" matches everything. The latest On() that matches answers, else 404. It
// may be used from any thread.
class HttpFake {
 public:
  enum Scheme { kHttp, kSelfSignedHttps };

  explicit HttpFake(Scheme scheme = kHttp);
  ~HttpFake();

  // "http://127.0.0.1:<port>" and `path`.
  std::string URL(std::string_view path = {}) const;
  int Port() const;

  // The body goes out as it stands, typed as JSON unless `headers` say otherwise.
  void On(std::string_view pattern, int status, std::string body = {}, const httpx::Headers& headers = {});
  void On(std::string_view pattern, httpapi::Response response);
  void On(std::string_view pattern, httpapi::Handler handler);
  // One response for each request, the last one for all that follow.
  void OnEach(std::string_view pattern, std::vector<httpapi::Response> responses);

  // A request is recorded before it is answered.
  std::vector<RecordedRequest> Requests(std::string_view pattern = "/") const;
  size_t Count(std::string_view pattern = "/") const { return Requests(pattern).size(); }
  // Ends the test when there is none.
  RecordedRequest Last(std::string_view pattern = "/") const;
  // Waits until `count` have arrived. Ends the test when they do not.
  std::vector<RecordedRequest> Await(size_t count = 1, std::string_view pattern = "/") const;

 private:
  struct State;

  httpapi::Reply Serve(const httpapi::Request& request);

  std::unique_ptr<State> state_;
  std::unique_ptr<httpapi::Server> server_;
  std::unique_ptr<TlsRelay> relay_;
};

// Answers for HttpFake::On().

httpapi::Response Answer(int status, std::string body = {}, const httpx::Headers& headers = {});
httpapi::Response RedirectTo(std::string_view location, int status = 302);

enum class Then { kEnd, kHang, kBreak };

// 200, with each piece written on its own.
httpapi::Response InPieces(std::vector<std::string> pieces, Then then = Then::kEnd,
                           std::string_view content_type = "text/event-stream");

// Answers nothing until the client leaves.
httpapi::Reply Hang(const httpapi::Request& request);

// "http://127.0.0.1:<port>" of a port on which nothing listens: one claimed for this program below the
// ports that the system hands out, so that no other test's server or connection comes to use it.
std::string UnreachableURL();

}  // namespace qv::test
