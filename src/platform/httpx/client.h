#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/httpx/address.h"
#include "platform/httpx/body.h"
#include "platform/httpx/headers.h"

// Outgoing HTTP. Clients are cheap values over one process-wide pool of connections:
//
//   auto response = TRY(httpx::Client(30s).Do(ctx, httpx::PostJSON(url, body, {{"Authorization", auth}})));
//   if (!response.OK()) return Errorf("HTTP {}: {}", response.Status, response.Snippet());
//
// Any status is a response, never an error. An error reads `Post "https://host:port": cause` and holds
// nothing else of the URL, whose path or query may be a secret. Every time-out is a kErrDeadlineExceeded.

namespace qv::httpx {

inline constexpr ErrorKind kErrInvalidRequest{"invalid request"};  // Nothing was sent.
inline constexpr ErrorKind kErrURLTooLong{"URL too long"};         // Also kErrInvalidRequest.

// The longest URL that a request may have, the limit of the library that sends it.
inline constexpr size_t kMaxURLBytes = 8'000'000;
inline constexpr ErrorKind kErrNoSuchHost{"no such host"};
inline constexpr ErrorKind kErrConnectFailed{"connection failed"};

struct Request {
  std::string Method = "GET";
  std::string URL;
  httpx::Headers Headers;
  std::string Body;
};

inline Request Get(std::string_view url, Headers headers = {}) {
  return {.URL = std::string(url), .Headers = std::move(headers)};
}

// A Content-Type among `headers` takes the place of `content_type`.
Request Post(std::string_view url, std::string_view content_type, std::string body, Headers headers = {});

template <class T>
Request PostJSON(std::string_view url, const T& value, Headers headers = {}) {
  return Post(url, "application/json", json::Encode(value), std::move(headers));
}

struct ResponseHead {
  int Status = 0;
  std::string Reason;  // As the server gave it: "Not Found".
  httpx::Headers Headers;

  bool OK() const { return Status >= 200 && Status < 300; }
};

struct Response : ResponseHead {
  std::string Body;

  // The start of the body, to quote in an error.
  std::string Snippet(size_t length = kSnippetBytes) const { return Body.substr(0, length); }

  template <class T = json::Value>
  Result<T> JSON() const {
    return json::Decode<T>(Body);
  }
};

class Transfer;

// A response whose body is still arriving, under the request's context and time limits. Destroying it before
// the end drops the connection.
class Stream final : public ResponseHead, public Reader {
 public:
  Stream(Stream&&) noexcept;
  ~Stream() override;

  Result<size_t> Read(std::span<char> buffer) override;

 private:
  friend struct Client;
  Stream(CancelScope scope, std::unique_ptr<Transfer> transfer, std::string label);

  CancelScope scope_;
  std::unique_ptr<Transfer> transfer_;
  std::string label_;
};

// A redirect that is about to be followed.
struct Redirect {
  std::string URL;
  std::string Host;       // That of URL, in lower case, with the port if it names one.
  std::string FirstHost;  // The same of the first request.
  int Requests = 0;       // How many have been made so far; at least 1.
};

// True follows the redirect, false makes it the response, and an error ends the request. Whatever the policy,
// the request's headers go only to the first host name and its subdomains, and never from https to http;
// elsewhere go just Accept, Content-Type, Range and User-Agent.
using RedirectPolicy = std::function<Result<bool>(const Redirect&)>;

// Follows up to ten.
Result<bool> FollowRedirects(const Redirect& redirect);
Result<bool> NoRedirects(const Redirect& redirect);
// Follows up to two, on the first host and port; else "refusing cross-host redirect to <host>" or "too many
// redirects".
Result<bool> SameHostRedirects(const Redirect& redirect);

// Judges the address about to be dialled, after name resolution. A plain function, because connections are
// pooled by the guard that admitted them.
using AddressGuard = Status (*)(const IPAddr& address);

// A time limit of zero means none. All but ConnectTimeout run on the context's clock.
struct Client {
  explicit Client(Duration timeout = {}) : Timeout(timeout) {}

  // Sends the request and reads the whole body, failing with kErrBodyTooLarge beyond `limit`.
  Result<Response> Do(const Context& ctx, Request request, size_t limit = kMaxResponseBytes) const;

  // Sends the request and returns as soon as the response's head is there.
  Result<Stream> Open(const Context& ctx, Request request) const;

  Duration Timeout;               // For everything, from connecting to the body's last byte.
  Duration ConnectTimeout = 30s;  // For the name lookup, the connection and its TLS handshake.
  Duration HeaderTimeout{};       // Until the head of each response.
  Duration StallTimeout{};        // For each wait for more of the body.
  bool VerifyTLS = true;
  // PEM certificates that are then the only trust anchors, with TLS 1.2 at least; empty trusts the system's
  // store.
  std::string_view TrustAnchors;
  bool UseProxy = true;  // That of HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY; never for loopback.
  AddressGuard Guard = nullptr;  // With a guard, no proxy is used.
  RedirectPolicy Redirects = FollowRedirects;
};

// The public roots fixed at build time (the Mozilla store as Debian's ca-certificates bundles it), in PEM.
std::string_view PublicRoots();

// Checks neither the server's certificate chain nor its name.
Client Insecure(Duration timeout);
Client For(Duration timeout, bool insecure);

// For addresses that users supply: fails with kErrNonPublic rather than connect to a BlockedAddr, uses no
// proxy and follows no redirect.
Client PublicOnly(Duration timeout);

// Whether "host:port" takes a TCP connection before the context ends. Nothing is sent and no proxy is used.
// Fails where no connection can even be tried, as when libcurl cannot be loaded.
Result<bool> AcceptsConnections(const Context& ctx, std::string_view address);

}  // namespace qv::httpx
