#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "os/line_reader.h"
#include "platform/httpx/client.h"

// The client of the dashboard's A2A gateway: JSON-RPC over POST, event streams, and the patch link.
namespace qv::bridges::acp {

inline constexpr std::string_view kRedacted = "[redacted]";

// Every occurrence of a secret longer than 3 characters, replaced by "[redacted]".
std::string Redact(std::string_view text, std::string_view secret);

// 16 lower-case hexadecimal digits from 8 random bytes.
std::string NewID();

// An answer outside the 200 range. The message is the `error` member of a JSON body, redacted.
struct HttpStatusError {
  int Status = 0;
  std::string Message;
};
// The gateway's JSON-RPC error, its message redacted.
struct RpcError {
  int64_t Code = 0;
  std::string Message;
};
// No answer at all; the error names the host only.
struct Unreachable {
  std::string Host;
};

inline constexpr ErrorKind kErrEndOfStream{"end of stream"};

// An open event stream; each Next gives the raw result of one event.
class EventStream {
 public:
  EventStream(std::unique_ptr<httpx::Stream> stream, std::string token);
  // kErrEndOfStream when the stream ends, breaks or is cancelled; the event left open is dropped.
  Result<json::Raw> Next();

 private:
  std::unique_ptr<httpx::Stream> stream_;
  os::LineReader lines_;
  std::string token_;
};

// The result of one event's data, or the gateway's error inside it.
Result<json::Raw> DecodeFrame(std::string_view data, std::string_view token);

class GatewayClient {
 public:
  GatewayClient(std::string_view instance, std::string token,
                std::optional<httpx::Client> http = std::nullopt);

  // The host and port of the instance, for messages.
  std::string Host() const;
  const std::string& Token() const { return token_; }

  // A plain call: success, or the error of one of the kinds above.
  Status Call(const Context& ctx, std::string_view method, const json::Value& params) const;
  Result<std::unique_ptr<EventStream>> Stream(const Context& ctx, std::string_view method,
                                              const json::Value& params) const;
  // Fetches a link on the instance's own host, never following a redirect.
  Result<std::string> Download(const Context& ctx, std::string_view link, size_t limit) const;

 private:
  Result<httpx::Stream> Post(const Context& ctx, std::string_view method, const json::Value& params,
                             std::string_view accept) const;
  Error StatusError(httpx::Stream& answer) const;
  Error TransportError(const Context& ctx) const;
  Result<json::Raw> DecodeEnvelope(std::string_view body, bool* not_rpc) const;

  std::string base_;
  std::string token_;
  httpx::Client http_;
};

}  // namespace qv::bridges::acp
