#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "platform/httpapi/response.h"
#include "platform/httpapi/server.h"
#include "platform/httpx/client.h"
#include "platform/httpx/headers.h"

namespace qv::test {

struct ApiResponse {
  int Status = 0;
  httpx::Headers Headers;
  std::string Body;

  // Ends the test when the body is no JSON.
  json::Value JSON() const;
  // The events of a streamed answer.
  std::vector<json::Value> Events() const;
  // The status and the text of "detail" or "error", else the trimmed body: "404 task not found: AB-1".
  std::string Refusal() const;
};

void PrintTo(const ApiResponse& response, std::ostream* out);

// Serves `handler` on a free loopback port. A crash in it is answered with 500 and shown on standard error.
std::unique_ptr<httpapi::Server> StartServer(const Context& ctx, httpapi::Handler handler);

// Calls an HTTP API as its users do. Redirects are not followed, and a failure to get an answer ends the
// test.
//
//   test::ApiClient api(router, "token");
//   EXPECT_EQ(api.Post("/internal/tasks/AB-1/compact", "{").Refusal(), "400 invalid JSON body");
//   EXPECT_EQ(api.WithoutToken().Post("/internal/tasks/AB-1/compact").Status, 401);
class ApiClient {
 public:
  // Serves a router or another handler on loopback, on the clock of `ctx`, while this or a copy lives.
  explicit ApiClient(httpapi::Handler handler, std::string token = {},
                     const Context& ctx = Context::Background());
  explicit ApiClient(std::string base_url, std::string token = {});

  ApiClient WithToken(std::string_view token) const;
  ApiClient WithoutToken() const { return WithToken(""); }
  ApiClient WithHeader(std::string_view name, std::string_view value) const;

  std::string URL(std::string_view target = {}) const { return base_url_ + std::string(target); }

  // A body goes out as it stands, typed as JSON.
  ApiResponse Call(std::string_view method, std::string_view target, std::string_view body = {}) const;
  ApiResponse Get(std::string_view target) const { return Call("GET", target); }
  ApiResponse Post(std::string_view target, std::string_view body = {}) const {
    return Call("POST", target, body);
  }
  ApiResponse Put(std::string_view target, std::string_view body = {}) const {
    return Call("PUT", target, body);
  }
  ApiResponse Patch(std::string_view target, std::string_view body = {}) const {
    return Call("PATCH", target, body);
  }
  ApiResponse Delete(std::string_view target, std::string_view body = {}) const {
    return Call("DELETE", target, body);
  }

  // For an answer that is read while it is being written.
  httpx::Stream Open(std::string_view method, std::string_view target, std::string_view body = {}) const;

 private:
  std::shared_ptr<httpapi::Server> server_;
  std::string base_url_;
  httpx::Headers headers_;
};

}  // namespace qv::test
