/*
 * Sends JSON-RPC requests by HTTP POST and turns what comes back into a raw result or a typed
 * error. Call and Stream both go through Post, which settles transport and status failures before
 * a body is decoded. Plain answers and stream events share one envelope shape, in which a non-null
 * error wins over the result. Download goes its own way with a GET, and keeps the bearer token on
 * the configured host. Text that the gateway supplies for an error is redacted before it enters an
 * Error.
 */
#include "bridges/acp/gateway.h"

#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/httpx/body.h"

namespace qv::bridges::acp {
namespace {

constexpr std::string_view kPath = "/api/kelm/a2a";
// A JSON error document longer than this is cut short and fails to parse, so its message is lost
// and the status alone is reported.
constexpr size_t kMaxErrorBody = 8192;
constexpr size_t kMaxErrorMessage = 500;
constexpr size_t kMaxAnswer = size_t{32} << 20;

// Result counts only when Error is absent or null. The answer's `id` is not read, since each
// answer arrives on the exchange that asked for it.
struct Envelope {
  json::Raw Result;
  std::optional<json::Value> Error;

  static void Fields(auto& self, auto&& field) {
    field("result", self.Result);
    field("error", self.Error);
  }
};

Error RpcFailure(const json::Value& error, std::string_view token) {
  RpcError rpc{.Code = error["code"].Int(), .Message = Redact(error["message"].String(), token)};
  // Copied, not moved: the same redacted message is needed again in the RpcError detail.
  std::string text = rpc.Message;
  return Error(std::move(text)).WithDetail(std::move(rpc));
}

httpx::Client DefaultClient() {
  httpx::Client client;
  client.HeaderTimeout = 120s;
  client.ConnectTimeout = 15s;
  return client;
}

}  // namespace

std::string Redact(std::string_view text, std::string_view secret) {
  // A very short secret would blot out ordinary text: replacing "a" would hit each letter a. Three
  // characters are left alone, four are replaced.
  if (secret.size() <= 3) return std::string(text);
  return ReplaceAll(text, secret, kRedacted);
}

std::string NewID() { return crypto::RandomHex(8); }

Result<json::Raw> DecodeFrame(std::string_view data, std::string_view token) {
  auto envelope = json::Decode<Envelope>(data);
  if (!envelope) return Error("Quorvantelisk sent a malformed stream frame");
  // An explicit `"error": null` is a success, just like a missing member.
  if (envelope->Error && !envelope->Error->IsNull()) return RpcFailure(*envelope->Error, token);
  return std::move(envelope->Result);
}

// `lines_` reads through `*stream_`, the member, because the parameter is already moved from. This
// relies on `stream_` being declared before `lines_`.
EventStream::EventStream(std::unique_ptr<httpx::Stream> stream, std::string token)
    : stream_(std::move(stream)), lines_(httpx::Lines(*stream_)), token_(std::move(token)) {}

Result<json::Raw> EventStream::Next() {
  std::string data;
  bool has_data = false;
  while (true) {
    auto line = lines_.Next();
    if (!line || !*line) return kErrEndOfStream;
    std::string_view text = TrimRight(**line, "\r\n");
    if (text.empty()) {
      // Repeated blank lines, or an event without a data line, would otherwise be decoded as an
      // empty frame.
      if (!has_data) continue;
      return DecodeFrame(data, token_);
    }
    if (auto rest = CutPrefix(text, "data:")) {
      // One blank after the colon belongs to the framing: `data:x` and `data: x` both give "x".
      if (rest->starts_with(' ')) rest->remove_prefix(1);
      // The flag, not `data.empty()`, decides: an empty `data:` line followed by `data:x` must
      // give "\nx".
      if (has_data) data += '\n';
      data += *rest;
      has_data = true;
    }
  }
}

GatewayClient::GatewayClient(std::string_view instance, std::string token, std::optional<httpx::Client> http)
    : base_(TrimRight(instance, "/")), token_(std::move(token)), http_(http ? *http : DefaultClient()) {}

std::string GatewayClient::Host() const {
  auto parsed = url::Parse(base_);
  if (!parsed || parsed->Host.empty()) return "the configured instance";
  return parsed->Host;
}

Error GatewayClient::TransportError(const Context& ctx) const {
  // Asked first, so that a cancelled or expired request is not reported as an unreachable host.
  if (ctx.Done()) return ctx.Err();
  return Error("Quorvantelisk is unreachable at " + Host()).WithDetail(Unreachable{.Host = Host()});
}

Error GatewayClient::StatusError(httpx::Stream& answer) const {
  // A body that cannot be read counts as empty; the status is still worth reporting.
  const std::string body = httpx::ReadUpTo(answer, kMaxErrorBody).value_or("");
  std::string message;
  if (auto value = json::Parse(body); value && value->IsObject()) message = (*value)["error"].String();
  // Redacted before it is cut: a cut through the middle of the token would leave a piece that no
  // longer matches it.
  message = Cap(Redact(message, token_), kMaxErrorMessage);
  HttpStatusError status{.Status = answer.Status, .Message = message};
  std::string text = message.empty() ? fmt::format("HTTP {}", answer.Status)
                                     : fmt::format("HTTP {}: {}", answer.Status, message);
  return Error(std::move(text)).WithDetail(std::move(status));
}

Result<httpx::Stream> GatewayClient::Post(const Context& ctx, std::string_view method,
                                          const json::Value& params, std::string_view accept) const {
  json::Object body = json::Object::Ordered({{"jsonrpc", "2.0"}, {"id", NewID()}, {"method", method}});
  // Null parameters leave the member out; an empty object is still sent.
  if (!params.IsNull()) body.Set("params", params);
  httpx::Request request =
      httpx::Post(base_ + std::string(kPath), "application/json", json::Encode(body),
                  {{"Accept", std::string(accept)}, {"Authorization", "Bearer " + token_}});
  auto answer = http_.Open(ctx, std::move(request));
  if (!answer) return TransportError(ctx);
  if (!answer->OK()) return StatusError(*answer);
  return std::move(*answer);
}

// `not_rpc` must not be null and must start as false: it is set when the body is no envelope and
// is not cleared otherwise. It lets Stream tell that case from an error the gateway itself
// reported.
Result<json::Raw> GatewayClient::DecodeEnvelope(std::string_view body, bool* not_rpc) const {
  auto envelope = json::Decode<Envelope>(body);
  if (!envelope) {
    *not_rpc = true;
    return Error(fmt::format("Quorvantelisk at {} answered with something that is not JSON-RPC", Host()));
  }
  if (envelope->Error && !envelope->Error->IsNull()) return RpcFailure(*envelope->Error, token_);
  return std::move(envelope->Result);
}

Status GatewayClient::Call(const Context& ctx, std::string_view method, const json::Value& params) const {
  httpx::Stream answer = TRY(Post(ctx, method, params, "application/json"));
  auto body = httpx::ReadBody(answer, kMaxAnswer);
  bool not_rpc = false;
  if (!body)
    return Error(fmt::format("Quorvantelisk at {} answered with something that is not JSON-RPC", Host()));
  // Decoded just to find an error in a 200 answer; the result is dropped.
  TRY(DecodeEnvelope(*body, &not_rpc));
  return {};
}

Result<std::unique_ptr<EventStream>> GatewayClient::Stream(const Context& ctx, std::string_view method,
                                                           const json::Value& params) const {
  auto answer = std::make_unique<httpx::Stream>(TRY(Post(ctx, method, params, "text/event-stream")));
  // A prefix test, so that "text/event-stream; charset=utf-8" passes too.
  if (StartsWithFold(answer->Headers.Get("Content-Type"), "text/event-stream")) {
    return std::make_unique<EventStream>(std::move(answer), token_);
  }
  const std::string no_stream = fmt::format("Quorvantelisk at {} did not open a stream", Host());
  auto body = httpx::ReadBody(*answer, kMaxAnswer);
  if (!body) return Error(no_stream);
  bool not_rpc = false;
  auto result = DecodeEnvelope(*body, &not_rpc);
  // The gateway's own error says more than "did not open a stream". A valid result or a body that
  // is not JSON-RPC falls through to that message.
  if (!result && !not_rpc) return result.error();
  return Error(no_stream);
}

Result<std::string> GatewayClient::Download(const Context& ctx, std::string_view link, size_t limit) const {
  auto target = url::Parse(link);
  if (!target) return Error("the patch link from Quorvantelisk is not a URL");
  auto base = url::Parse(base_);
  std::string address;
  // Two empty hosts would compare equal, so an empty one is ruled out; a relative link with no
  // instance set then reaches "no instance configured".
  if (base && EqualFold(target->Scheme, base->Scheme) && EqualFold(target->Host, base->Host) &&
      !target->Host.empty()) {
    address = std::string(link);
  } else if (!base || base->Host.empty()) {
    return Error("no instance configured");
  } else {
    url::URL joined = *base;
    joined.Path = path::kSlash.Clean(path::kSlash.Join(base->Path.empty() ? "/" : base->Path, target->Path));
    joined.RawPath.clear();
    joined.RawQuery.clear();
    joined.Fragment.clear();
    joined.RawFragment.clear();
    address = joined.String();
  }
  // A copy, so that turning redirects off here leaves the other calls as they were. A 302 is then
  // reported by StatusError.
  httpx::Client client = http_;
  client.Redirects = httpx::NoRedirects;
  auto answer = client.Open(ctx, httpx::Get(address, {{"Authorization", "Bearer " + token_}}));
  if (!answer) return TransportError(ctx);
  if (!answer->OK()) return StatusError(*answer);
  // The one extra byte tells a patch of exactly `limit` bytes, which is accepted, from a longer
  // one.
  auto bytes = httpx::ReadUpTo(*answer, limit + 1);
  if (!bytes) return TransportError(ctx);
  if (bytes->size() > limit) return Error(fmt::format("the patch is larger than {} MiB", limit / (1 << 20)));
  return std::move(*bytes);
}

}  // namespace qv::bridges::acp
