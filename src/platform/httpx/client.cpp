#include "platform/httpx/client.h"

#include <algorithm>
#include <optional>

#include "base/embedded.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/httpx/transfer.h"

namespace qv::httpx {
namespace {

constexpr std::string_view kHeadersForAnyHost[] = {"Accept", "Content-Type", "Range", "User-Agent"};

CancelScope Limited(const Context& ctx, Duration timeout) {
  return timeout > 0s ? ctx.WithTimeout(timeout) : ctx.WithCancel();
}

// `Post "https://example.com"`
std::string Label(std::string_view method, const url::URL& target) {
  return fmt::format("{}{} {}", Cap(method, 1), ToLower(method.substr(1)), Quoted(target.Origin()));
}

Status CheckTarget(const url::URL& target) {
  if (target.IsHttp()) return {};
  if (target.Scheme == "http" || target.Scheme == "https") return Error("no host in the request's URL");
  return Errorf("unsupported protocol scheme {}", Quoted(target.Scheme));
}

Result<url::URL> TargetOf(const Request& request) {
  if (!IsToken(request.Method)) return Errorf("invalid method {}", Quoted(request.Method));
  TRY(request.Headers.Validate());
  if (request.URL.size() > kMaxURLBytes) {
    return Errorf("URL too long: {} bytes, more than the {} that a request may have", request.URL.size(),
                  kMaxURLBytes)
        .WithKind(kErrURLTooLong);
  }
  url::URL target = TRY(url::Parse(request.URL));
  TRY(CheckTarget(target));
  return target;
}

bool IsRedirect(const ResponseHead& head) {
  constexpr int kStatuses[] = {301, 302, 303, 307, 308};
  return std::ranges::count(kStatuses, head.Status) > 0 && !head.Headers.Get("Location").empty();
}

// Where to go on from the response `head` of `current`; nothing when that response is the answer.
Result<std::optional<url::URL>> NextTarget(const Client& client, const url::URL& first,
                                           const url::URL& current, const ResponseHead& head, int requests) {
  if (!IsRedirect(head)) return std::nullopt;
  const Result<url::URL> location = url::Parse(head.Headers.Get("Location"));
  // The policy sees even a broken location, since one that follows nothing does not mind.
  const url::URL next = location ? current.Resolve(*location) : url::URL();
  const Redirect redirect{next.String(), ToLower(next.Host), ToLower(first.Host), requests};
  if (!TRY(client.Redirects(redirect))) return std::nullopt;
  if (!location) return location.error().Wrap("invalid Location header");
  TRY(CheckTarget(next));
  return std::optional(next);
}

bool MayHaveCredentials(const url::URL& first, const url::URL& next) {
  if (first.Scheme == "https" && next.Scheme != "https") return false;
  return EqualFold(next.Hostname(), first.Hostname()) ||
         EndsWithFold(next.Hostname(), "." + first.Hostname());
}

Request Redirected(Request request, int status, bool keep_credentials) {
  if (status != 307 && status != 308) {
    if (request.Method != "HEAD") request.Method = "GET";
    request.Body.clear();
    request.Headers.Remove("Content-Type");
  }
  if (keep_credentials) return request;
  const Headers all = std::exchange(request.Headers, {});
  for (const std::string_view name : kHeadersForAnyHost) {
    if (all.Has(name)) request.Headers.Set(name, all.Get(name));
  }
  return request;
}

Status RefuseNonPublic(const IPAddr& address) {
  if (BlockedAddr(address)) return kErrNonPublic;
  return {};
}

}  // namespace

Request Post(std::string_view url, std::string_view content_type, std::string body, Headers headers) {
  if (!headers.Has("Content-Type")) headers.Set("Content-Type", content_type);
  return {"POST", std::string(url), std::move(headers), std::move(body)};
}

Stream::Stream(CancelScope scope, std::unique_ptr<Transfer> transfer, std::string label)
    : scope_(std::move(scope)), transfer_(std::move(transfer)), label_(std::move(label)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream::~Stream() = default;

Result<size_t> Stream::Read(std::span<char> buffer) {
  return transfer_->Read(scope_, buffer).Wrap("{}", label_);
}

Result<bool> FollowRedirects(const Redirect& redirect) {
  if (redirect.Requests > 10) return Error("stopped after 10 redirects");
  return true;
}

Result<bool> NoRedirects(const Redirect&) { return false; }

Result<bool> SameHostRedirects(const Redirect& redirect) {
  if (redirect.Host != redirect.FirstHost) return Errorf("refusing cross-host redirect to {}", redirect.Host);
  if (redirect.Requests >= 3) return Error("too many redirects");
  return true;
}

Result<Response> Client::Do(const Context& ctx, Request request, size_t limit) const {
  Stream stream = TRY(Open(ctx, std::move(request)));
  std::string body = TRY(ReadBody(stream, limit));
  return Response{std::move(static_cast<ResponseHead&>(stream)), std::move(body)};
}

Result<Stream> Client::Open(const Context& ctx, Request request) const {
  const Result<url::URL> first = TargetOf(request);
  if (!first) return first.error().WithKind(kErrInvalidRequest);
  if (first->User && !request.Headers.Has("Authorization")) {
    request.Headers.Set("Authorization", BasicAuth(first->User->Name, first->User->Password.value_or("")));
  }

  CancelScope scope = Limited(ctx, Timeout);
  url::URL target = *first;
  for (int requests = 1;; ++requests) {
    std::string label = Label(request.Method, target);
    std::unique_ptr<Transfer> transfer = TRY(Transfer::Begin(*this, target, request).Wrap("{}", label));
    ResponseHead head = TRY(transfer->ReadHead(Limited(scope, HeaderTimeout)).Wrap("{}", label));
    std::optional<url::URL> next = TRY(NextTarget(*this, *first, target, head, requests).Wrap("{}", label));
    if (!next) {
      Stream stream(std::move(scope), std::move(transfer), std::move(label));
      static_cast<ResponseHead&>(stream) = std::move(head);
      return stream;
    }
    target = std::move(*next);
    request = Redirected(std::move(request), head.Status, MayHaveCredentials(*first, target));
  }
}

std::span<const EmbeddedFile> RootBundles();

std::string_view PublicRoots() { return RootBundles().front().Content; }

Client Insecure(Duration timeout) { return For(timeout, true); }

Client For(Duration timeout, bool insecure) {
  Client client(timeout);
  client.VerifyTLS = !insecure;
  return client;
}

Client PublicOnly(Duration timeout) {
  Client client(timeout);
  client.ConnectTimeout = 10s;
  client.Guard = RefuseNonPublic;
  client.Redirects = NoRedirects;
  return client;
}

}  // namespace qv::httpx
